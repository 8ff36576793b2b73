// The camera's lockstep history (see history.h).
#include "sim/camera/history.h"

#include <algorithm>
#include <iterator>

namespace sim::camera {

namespace {

// The first change after t.
std::vector<signal::Edge>::const_iterator after(const std::vector<signal::Edge>& h, Ticks t) {
    // Binary search needs times in ascending order, which note() keeps only if its calls come in
    // time order; with changes at 10 and 20, t = 10 gives the one at 20.
    return std::upper_bound(h.begin(), h.end(), t, [](Ticks v, const signal::Edge& e) { return v < e.time; });
}

}  // namespace

void LockstepHistory::forget_before(Ticks t) {
    for (Track& k : tracks_) {
        const auto it = after(k.changes, t);
        if (it == k.changes.begin()) continue;
        // Must precede the erase, which destroys the edge this level is read from.
        k.base = std::prev(it)->level;
        k.changes.erase(k.changes.begin(), it);
    }
}

bool LockstepHistory::level(unsigned output, Ticks t) const {
    const Track& k = tracks_[output];
    const auto it = after(k.changes, t);
    return it != k.changes.begin() ? std::prev(it)->level : k.base;
}

void LockstepHistory::changes(unsigned output, Ticks from, Ticks to, std::vector<signal::Edge>& out) const {
    const Track& k = tracks_[output];
    // Excluding from and including to lets back-to-back windows report a change on their shared
    // bound once.
    for (auto it = after(k.changes, from); it != k.changes.end() && it->time <= to; ++it) out.push_back(*it);
}

}  // namespace sim::camera

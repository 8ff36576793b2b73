// Diagnostics of the device models: one entry per kind of event, counted.
#include "sim/periph/report.h"

namespace sim::periph {

// Folds repeated events into one counted entry each: log() looks the key up in index_, then either
// bumps the count in reports_ or appends an entry and passes it to the sink.
const char* issue_name(Issue issue) {
    switch (issue) {
    case Issue::UnknownRegister: return "unknown register";
    case Issue::ReadOnly: return "write to read-only register";
    case Issue::WriteOnly: return "read of write-only register";
    case Issue::ReservedBits: return "reserved bits written";
    case Issue::Unmodelled: return "not modelled";
    case Issue::AccessSize: return "access size";
    case Issue::BadCommand: return "bad command";
    case Issue::Config: return "configuration";
    case Issue::Contention: return "contention";
    }
    return "?";
}

void Reports::log(const std::string& device, Issue issue, const std::string& what, Ticks t) {
    auto key = std::make_tuple(device, issue, what);
    auto it = index_.find(key);
    if (it != index_.end()) {
        ++reports_[it->second].count;
        return;
    }
    // The index holds positions, not pointers, because reports_ may reallocate; size() before the
    // push is the new entry's position.
    index_.emplace(std::move(key), reports_.size());
    reports_.push_back(Report{device, issue, what, t, 1});
    if (sink_) sink_(reports_.back());
}

// Counts distinct entries, not occurrences: one entry seen 50 times adds 1.
std::size_t Reports::count(Issue issue) const {
    std::size_t n = 0;
    for (const auto& r : reports_)
        if (r.issue == issue) ++n;
    return n;
}

// Both go together, as index_ holds positions in reports_; the sink stays set.
void Reports::clear() {
    reports_.clear();
    index_.clear();
}

}  // namespace sim::periph

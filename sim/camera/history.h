// The camera's lockstep history: in lockstep nothing depends on time, so
// the levels its outputs showed follow only from the reads that made them.
// When asked to, the camera records each change of each output as the
// read that makes it happens, so that the waveform and the traces can ask
// for an output's level and changes afterwards; a long run drops what they
// have written.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/common/clock.h"
#include "sim/signal/waveform.h"

namespace sim::camera {

class LockstepHistory {
public:
    explicit LockstepHistory(std::size_t outputs) : tracks_(outputs) {}

    // Recording is off until this is set (before the run).
    void set_recording(bool on) { recording_ = on; }
    bool recording() const { return recording_; }
    // The level an output shows before its first change.
    void set_start_level(unsigned output, bool level) { tracks_[output].level = tracks_[output].base = level; }

    // A read shows `level` on `output` at t: a change if it differs.
    void note(unsigned output, Ticks t, bool level) {
        Track& k = tracks_[output];
        if (!recording_ || k.level == level) return;
        k.level = level;
        k.changes.push_back({t, level});
    }

    // Drops the changes at times <= t (their levels are kept as the level
    // before what is left). Later questions must be about times >= t.
    void forget_before(Ticks t);
    // The level of an output at t.
    bool level(unsigned output, Ticks t) const;
    // The changes of an output in (from, to], appended to out.
    void changes(unsigned output, Ticks from, Ticks to, std::vector<signal::Edge>& out) const;

private:
    struct Track {
        std::vector<signal::Edge> changes;
        bool level = false;  // the level after the last change
        bool base = false;   // the level before changes.front()
    };
    std::vector<Track> tracks_;
    bool recording_ = false;
};

}  // namespace sim::camera

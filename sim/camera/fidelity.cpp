// The camera's fidelity ledger (see fidelity.h).
#include "sim/camera/fidelity.h"

#include <algorithm>

namespace sim::camera {

// Turns single bus reads into counts per line and frame. take() raises a counter for its byte in
// an open frame; the first read of a later frame closes the earlier ones, reducing their byte
// counters to a summary that is listed or only totalled. summary() joins closed frames, open
// frames and totals without changing the ledger, so it can be called mid-run. A scene length of 0
// becomes 1, since scene_of() divides by it.
FidelityLedger::FidelityLedger(std::size_t listed_frames, std::size_t scene_frames)
    : listed_frames_(listed_frames), scene_frames_(std::max<std::size_t>(1, scene_frames)) {}

std::uint32_t FidelityLedger::scene_of(std::uint64_t frame) const {
    // The frame itself is not counted, so its scene stays the same once it is read: with frames 0,
    // 2 and 5 read and two scene frames, frame 5 has two before it and shows scene 0.
    const auto before = std::lower_bound(read_frames_.begin(), read_frames_.end(), frame) - read_frames_.begin();
    return std::uint32_t(std::size_t(before) % scene_frames_);
}

void FidelityLedger::close(const FrameCounts& fc) {
    FrameFidelity f = summarise(fc, true);
    const bool exact = f.multiple == 0 && f.missed == 0 && f.mismatches == 0;
    if (f.multiple == 0 && f.missed == 0) f.lines = {};  // each line once: nothing to keep
    if (closed_frames_.size() < listed_frames_) {
        closed_frames_.push_back(std::move(f));
    } else if (!exact && inexact_listed_ < listed_frames_) {
        closed_frames_.push_back(std::move(f));
        ++inexact_listed_;
    } else {
        ++omitted_frames_;
        omitted_.once += f.once;
        omitted_.multiple += f.multiple;
        omitted_.missed += f.missed;
        omitted_.mismatches += f.mismatches;
    }
}

FidelityLedger::FrameCounts& FidelityLedger::counts_for(std::uint64_t frame) {
    // Mostly the one frame in reach is the frame read.
    if (open_frames_.size() == 1 && open_frames_.front().frame == frame) return open_frames_.front();
    // A read of a later frame means the earlier ones are over, so frame numbers must not go
    // backwards: a closed frame read again would be opened as a second entry.
    for (auto it = open_frames_.begin(); it != open_frames_.end();) {
        if (it->frame < frame) {
            close(*it);
            it = open_frames_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& fc : open_frames_)
        if (fc.frame == frame) return fc;
    open_frames_.push_back(FrameCounts{frame, std::vector<std::uint8_t>(kFrameStreamBytes, 0), 0, 0});
    return open_frames_.back();
}

void FidelityLedger::take(std::uint64_t frame, unsigned line, unsigned byte, bool match) {
    // Each frame enters once and in ascending order, which the binary search in scene_of() needs.
    if (read_frames_.empty() || read_frames_.back() < frame) read_frames_.push_back(frame);
    FrameCounts& fc = counts_for(frame);
    std::uint8_t& n = fc.takes[std::size_t(line) * kLineBytes + byte];
    if (n < 255) ++n;
    ++fc.reads;
    if (!match) ++fc.mismatches;
    ++total_reads_;
}

void FidelityLedger::stray() {
    ++stray_reads_;
    ++total_reads_;
}

FrameFidelity FidelityLedger::summarise(const FrameCounts& fc, bool complete) const {
    FrameFidelity f;
    f.frame = std::uint32_t(fc.frame);
    f.scene = scene_of(fc.frame);
    f.complete = complete;
    f.reads = fc.reads;
    f.mismatches = fc.mismatches;
    f.lines.resize(kLines);
    // One past the last byte read: with only bytes 0 and 2 taken, a frame in progress has 1 missed
    // byte, a complete one 24062.
    std::size_t last = 0;
    for (std::size_t i = 0; i < kFrameStreamBytes; ++i)
        if (fc.takes[i]) last = i + 1;
    for (std::size_t i = 0; i < kFrameStreamBytes; ++i) {
        LineFidelity& l = f.lines[i / kLineBytes];
        const std::uint8_t n = fc.takes[i];
        if (n == 1) ++l.once;
        else if (n > 1) ++l.multiple;
        else if (complete || i < last) ++l.missed;
    }
    for (const auto& l : f.lines) {
        f.once += l.once;
        f.multiple += l.multiple;
        f.missed += l.missed;
    }
    return f;
}

Fidelity FidelityLedger::summary(std::uint64_t first_incomplete) const {
    Fidelity out;
    out.frames = closed_frames_;
    for (FrameFidelity& f : out.frames)
        if (f.lines.empty()) f.lines.assign(kLines, LineFidelity{kLineBytes, 0, 0});
    for (const auto& fc : open_frames_) out.frames.push_back(summarise(fc, fc.frame < first_incomplete));
    out.stray_reads = stray_reads_;
    out.total_reads = total_reads_;
    out.frames_omitted = omitted_frames_;
    out.once = omitted_.once;
    out.multiple = omitted_.multiple;
    out.missed = omitted_.missed;
    out.mismatches = omitted_.mismatches;
    // A frame is either listed or in omitted_, so adding the listed ones counts none twice.
    for (const auto& f : out.frames) {
        out.once += f.once;
        out.multiple += f.multiple;
        out.missed += f.missed;
        out.mismatches += f.mismatches;
    }
    return out;
}

}  // namespace sim::camera

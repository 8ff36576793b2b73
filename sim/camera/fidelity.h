// The camera's fidelity ledger: every data-bus read entered against the
// byte the camera was presenting at that moment, and from that, per line
// and per frame, the bytes taken once, taken twice or more and missed, the
// reads outside a line (vertical blanking), the reads whose value differed
// from the byte presented (a partial mask, pins not enabled), and the
// scene frame each camera frame showed (which follows from the frames read
// before it, see camera.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/camera/stream.h"
#include "sim/common/clock.h"

namespace sim::camera {

struct LineFidelity {
    std::uint32_t once = 0, multiple = 0, missed = 0;
};
struct FrameFidelity {
    std::uint32_t frame = 0;
    std::uint32_t scene = 0;      // the scene frame it showed (0: the first of the sequence)
    std::string scene_name;       // its name, for reports (filled in by the board; "": none known)
    bool complete = false;        // the camera has finished sending it
    std::uint64_t reads = 0;      // data-bus reads that fell on this frame's lines
    std::uint32_t once = 0, multiple = 0, missed = 0;
    std::uint64_t mismatches = 0; // reads whose value differed from the byte presented
    std::vector<LineFidelity> lines;  // 94
};
struct Fidelity {
    // Frames with at least one read, in order: every one up to
    // kListedFrames, then only those that were not exact (up to as many
    // again), so that a long run's list stays bounded; the frames left out
    // are counted in frames_omitted and in the totals below.
    static constexpr std::size_t kListedFrames = 1000;
    std::vector<FrameFidelity> frames;
    std::uint64_t frames_omitted = 0;   // complete frames beyond the list (all exact until 1000 were not)
    std::uint64_t stray_reads = 0;      // reads in vertical blanking or before any frame
    std::uint64_t total_reads = 0;
    std::uint64_t once = 0, multiple = 0, missed = 0, mismatches = 0;  // over every frame
    // The capture took every byte of at least one frame exactly once, as it was presented.
    bool exact() const { return !frames.empty() && multiple == 0 && missed == 0 && mismatches == 0; }
};

// One data-bus read, for a sample log.
struct Sample {
    Ticks time;
    std::int64_t frame;    // -1: vertical blanking
    std::int32_t line, byte;
    std::uint8_t presented, read;
};

class FidelityLedger {
public:
    // listed_frames: see Fidelity::frames; scene_frames: the length of the
    // scene sequence (at least 1).
    FidelityLedger(std::size_t listed_frames, std::size_t scene_frames);

    // A read that fell on byte `byte` of line `line` of camera frame
    // `frame`; match: it returned the byte presented.
    void take(std::uint64_t frame, unsigned line, unsigned byte, bool match);
    // A read in the vertical blanking (or before any frame).
    void stray();

    // The scene frame that camera frame `frame` shows: the number of
    // earlier frames read, modulo the sequence's length (for a frame still
    // to come, as far as the reads so far decide it).
    std::uint32_t scene_of(std::uint64_t frame) const;
    // How many frames have been read so far (it grows by one with each
    // newly read frame, so it tells when scene_of() may have changed).
    std::size_t frames_read() const { return read_frames_.size(); }

    // The counts so far; the frames before first_incomplete are complete
    // (the camera has sent all of each). A frame in progress counts misses
    // only up to its last byte read.
    Fidelity summary(std::uint64_t first_incomplete) const;

private:
    // Take counts of the frames in reach, summaries of the rest.
    struct FrameCounts {
        std::uint64_t frame;
        std::vector<std::uint8_t> takes;  // kFrameStreamBytes, saturating at 255
        std::uint64_t reads = 0, mismatches = 0;
    };
    FrameCounts& counts_for(std::uint64_t frame);
    void close(const FrameCounts& fc);
    FrameFidelity summarise(const FrameCounts& fc, bool complete) const;

    std::size_t listed_frames_, scene_frames_;
    std::vector<std::uint64_t> read_frames_;  // frames with a data-bus read, in order
    std::vector<FrameCounts> open_frames_;
    // Without their per-line counts when every line was read once (a long
    // lockstep run closes thousands of frames); summary() restores them.
    // Bounded as Fidelity::frames says; the rest only counted.
    std::vector<FrameFidelity> closed_frames_;
    std::size_t inexact_listed_ = 0;  // of closed_frames_, beyond the first listed_frames_
    std::uint64_t omitted_frames_ = 0;
    struct {
        std::uint64_t once = 0, multiple = 0, missed = 0, mismatches = 0;
    } omitted_;
    std::uint64_t stray_reads_ = 0, total_reads_ = 0;
};

}  // namespace sim::camera

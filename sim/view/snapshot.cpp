#include "sim/view/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "sim/output/frame_output.h"

namespace sim::view {

namespace {

// "12.3 us  W 0x3C  02 C0  STOP": the 7-bit address, the data bytes, each
// unacknowledged one marked with '!'.
std::string transfer_text(const signal::I2cTransfer& t) {
    std::string text = fmt::format("{:.1f} us  {} 0x{:02X}{}", ticks_to_seconds(t.start) * 1e6, t.read ? "R" : "W",
                                   t.address, t.address_ack ? "" : "!");
    for (std::size_t i = 0; i < t.data.size(); ++i)
        text += fmt::format(" {:02X}{}", t.data[i], i < t.ack.size() && t.ack[i] ? "" : "!");
    return text + (t.stop ? "  STOP" : "");
}

// The lines of the frame buffer that the capture in progress has written:
// as many as the camera has finished sending of its newest frame. The line
// being sampled is not converted yet, so it still holds the previous frame.
std::vector<bool> current_lines(const camera::Fidelity& f) {
    std::vector<bool> current(kPictureHeight, false);
    if (f.frames.empty()) return current;
    const auto& newest = f.frames.back();
    std::size_t sent = 0;
    for (std::size_t l = 0; l < newest.lines.size(); ++l)
        if (newest.lines[l].once || newest.lines[l].multiple || newest.lines[l].missed) sent = l + 1;
    if (!newest.complete && sent > 0) --sent;
    for (std::size_t l = 0; l < sent && l < current.size(); ++l) current[l] = true;
    return current;
}

}  // namespace

Snapshot make_snapshot(Machine& m, const RunState& run) {
    Snapshot s;
    Board& board = m.board();
    const Ticks now = m.clock().now();
    s.state = run.state;
    s.time_s = ticks_to_seconds(now);
    s.cycles = m.clock().cycles;
    s.frames = run.frames;
    s.pc = m.cpu().pc();
    s.function = m.image().function_at(s.pc);
    s.primask = m.cpu().primask() != 0;
    s.stop_reason = run.stop_reason;
    s.stop_detail = run.stop_detail;
    s.summary_json = run.summary_json;

    if (m.profile().frame_buffer) {
        s.frame = m.frame_buffer();
        s.frame_png = output::encode_png(s.frame);
    }
    if (board.camera()) {
        const camera::Fidelity f = board.fidelity();
        s.line_current = current_lines(f);
        if (!f.frames.empty())
            for (const auto& l : f.frames.back().lines) s.fidelity.push_back({l.once, l.multiple, l.missed});
    }
    for (const auto& t : board.i2c_transfers()) s.i2c.push_back(transfer_text(t));
    for (const auto& span : board.camera_clock_stretches(now))
        s.pb0.push_back({ticks_to_seconds(span.start), span.hz, span.duty});

    const Ticks window = Ticks(std::llround(kPinWindowSeconds * double(kTicksPerSecond)));
    const Ticks from = now > window ? now - window : 0;
    s.window_start_s = ticks_to_seconds(from);
    s.window_end_s = s.time_s;
    std::vector<signal::Edge> edges;
    // The page draws the strobes, the camera clock and the I2C wires.
    std::vector<BoardPin> shown = pins_in(PinGroup::CameraStrobes);
    for (PinGroup g : {PinGroup::CameraClock, PinGroup::I2c})
        for (BoardPin p : pins_in(g)) shown.push_back(p);
    for (BoardPin p : shown) {
        Snapshot::Pin pin{pin_name(p), board.pin_level(p, from), {}};
        edges.clear();
        board.pin_changes(p, from, now, edges);
        // A clock of MHz over 2 ms is thousands of edges: the page needs no
        // more than a few pulses per pixel of its 1000-wide drawing, so a
        // fast pin is thinned to every step-th pulse (a pair of edges, so
        // that the levels still alternate).
        const std::size_t step = edges.size() > 4000 ? 2 * ((edges.size() + 3999) / 4000) : 1;
        for (std::size_t i = 0; i < edges.size(); i += step) {
            pin.edges.emplace_back(ticks_to_seconds(edges[i].time), edges[i].level);
            if (step > 1 && i + 1 < edges.size())
                pin.edges.emplace_back(ticks_to_seconds(edges[i + 1].time), edges[i + 1].level);
        }
        s.pins.push_back(std::move(pin));
    }
    return s;
}

}  // namespace sim::view

#include "sim/runner/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

#include "sim/elf/elf_image.h"
#include "sim/checks/memory_watch.h"
#include "sim/machine/gdb_target.h"
#include "sim/machine/machine.h"
#include "sim/gdb/server.h"
#include "sim/scene/scene.h"
#include "sim/output/frame_output.h"
#include "sim/output/gtkw.h"
#include "sim/output/progress.h"
#include "sim/output/summary.h"
#include "sim/output/vcd.h"
#include "sim/view/snapshot.h"

namespace sim {

namespace {

using nlohmann::json;

// Cycles run between two looks at the progress line, the VCD and the clock.
constexpr std::uint64_t kSlice = 2'000'000;
// The same while a live view is watched: about a tenth of a frame.
constexpr std::uint64_t kWatchedSlice = 200'000;

void check_output_path(const std::string& path, const char* option) {
    if (path.empty()) return;
    const auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty() && !std::filesystem::is_directory(dir))
        throw InputError(fmt::format("{}: {}: folder '{}' does not exist", option, path, dir.string()));
    try {
        output::resolve_output(path);  // a folder, a read-only file: refused before the run
    } catch (const output::Error& e) {
        throw InputError(fmt::format("{}: {}", option, e.what()));
    }
}

std::string symbol_at(const elf::Image& image, std::uint32_t pc) {
    for (const auto& s : image.symbols) {
        if (s.type != elf::SymbolType::Func) continue;
        const std::uint32_t a = s.address();
        if (pc >= a && pc < a + std::max<std::uint32_t>(s.size, 2)) return s.name;
    }
    return "";
}

double seconds(Ticks t) { return ticks_to_seconds(t); }

json transfer_json(const signal::I2cTransfer& t) {
    json acks = json::array();
    for (bool a : t.ack) acks.push_back(a);
    json data = json::array();
    for (auto b : t.data) data.push_back(fmt::format("0x{:02X}", b));
    return {{"address", fmt::format("0x{:02X}", t.address)},
            {"rw", t.read ? "R" : "W"},
            {"address_ack", t.address_ack},
            {"data", data},
            {"ack", acks},
            {"stop", t.stop},
            {"start_s", seconds(t.start)},
            {"end_s", seconds(t.end)}};
}

std::string transfer_line(const signal::I2cTransfer& t) {
    std::string bytes;
    for (std::size_t i = 0; i < t.data.size(); ++i)
        bytes += fmt::format(" {:02X}{}", t.data[i], i < t.ack.size() && t.ack[i] ? "" : "(nak)");
    return fmt::format("i2c {:10.3f} us  START {:02X}{}{}{}{}", seconds(t.start) * 1e6,
                       (t.address << 1) | (t.read ? 1 : 0), t.address_ack ? "" : "(nak)", bytes,
                       t.stop ? " STOP" : "", fmt::format("  ({:.1f} us)", seconds(t.end - t.start) * 1e6));
}

std::string rate(double hz) {
    if (hz >= 1e6) return fmt::format("{:.4f} MHz", hz / 1e6);
    if (hz >= 1e3) return fmt::format("{:.3f} kHz", hz / 1e3);
    return fmt::format("{:.2f} Hz", hz);
}

json fidelity_json(const camera::Fidelity& f) {
    json frames = json::array();
    for (const auto& fr : f.frames) {
        json bad_lines = json::array();
        for (std::size_t l = 0; l < fr.lines.size(); ++l) {
            const auto& line = fr.lines[l];
            if (line.multiple || line.missed)
                bad_lines.push_back({{"line", l}, {"once", line.once}, {"multiple", line.multiple}, {"missed", line.missed}});
        }
        frames.push_back({{"frame", fr.frame}, {"complete", fr.complete}, {"reads", fr.reads}, {"once", fr.once},
                          {"multiple", fr.multiple}, {"missed", fr.missed}, {"mismatches", fr.mismatches},
                          {"lines_not_exact", bad_lines}});
    }
    const bool exact = !f.frames.empty() && f.multiple == 0 && f.missed == 0 && f.mismatches == 0;
    return {{"exact", exact}, {"bytes_once", f.once}, {"bytes_multiple", f.multiple}, {"bytes_missed", f.missed},
            {"mismatches", f.mismatches}, {"stray_reads", f.stray_reads}, {"total_reads", f.total_reads},
            {"frames", frames}};
}

// The waveform's side of the run: each slice's pin changes go to the VCD,
// for the selected pins only and inside the window only (a window costs
// its own span); behind what is written the board forgets its pins'
// history, so a long run holds no more than a slice of it. Past the window
// or the size limit nothing more is recorded.
struct Waveform {
    std::unique_ptr<output::VcdWriter> writer;
    std::vector<BoardPin> pins;
    std::vector<std::size_t> index;
    std::vector<std::string> dumped;  // the selected pins
    Ticks written_to = 0;
    bool primed = false;    // the levels at the window's start given
    bool stopped = false;   // past the window's end or the size limit

    // Writes the changes up to just before `now` (a change may still come
    // at `now` itself, from the next instruction), or up to `now` at the
    // end of the run. Returns true when the size limit was reached in this call.
    bool flush(Board& board, Ticks end_of_slice, bool end_of_run = false) {
        if (end_of_slice == 0) return false;
        const Ticks now = end_of_run ? end_of_slice : end_of_slice - 1;
        if (!writer || stopped) {
            board.forget_pin_history_before(now);
            return false;
        }
        if (now <= written_to) return false;
        const output::TimeWindow& w = writer->options().window;
        if (!primed && w.from > written_to && now >= w.from) {
            // What the dump shows first: the levels at FROM.
            for (std::size_t i = 0; i < pins.size(); ++i)
                if (writer->selected(index[i])) writer->change(index[i], w.from, board.pin_level(pins[i], w.from));
            primed = true;
        }
        const Ticks from = std::max(written_to, w.from), to = std::min(now, w.to);
        if (from < to) {
            struct Change { Ticks t; std::size_t sig; bool level; };
            std::vector<Change> changes;
            std::vector<signal::Edge> edges;
            for (std::size_t i = 0; i < pins.size(); ++i) {
                if (!writer->selected(index[i])) continue;
                edges.clear();
                board.pin_changes(pins[i], from, to, edges);
                for (const auto& e : edges) changes.push_back({e.time, index[i], e.level});
            }
            std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.t < b.t; });
            for (const auto& c : changes) writer->change(c.sig, c.t, c.level);
        }
        written_to = now;
        board.forget_pin_history_before(now);
        if (writer->cut_short() || now >= w.to) {
            stopped = true;
            board.set_record_pin_history(false);
            return writer->cut_short();
        }
        return false;
    }
};

// The camera's data bus, most significant bit first.
const std::vector<std::string> kDataBus = {"PD7", "PD6", "PD5", "PD4", "PD3", "PD2", "PD1", "PD0"};

// The GTKWave view of a dump: the board's pins grouped by what they carry
// (only those dumped).
std::vector<output::GtkwGroup> waveform_groups(const std::vector<std::string>& dumped) {
    auto has = [&](const std::string& p) { return std::find(dumped.begin(), dumped.end(), p) != dumped.end(); };
    const std::vector<std::pair<const char*, std::vector<std::string>>> layout = {
        {"I2C: PB2 SCL, PB3 SDA", {"PB2", "PB3"}},
        {"Camera clock: PB0", {"PB0"}},
        {"Camera strobes: PA2 byte-ready, PA3 line-ready, PA4 frame-start", {"PA2", "PA3", "PA4"}},
        {"Camera data: PD[7:0]", kDataBus},
    };
    std::vector<output::GtkwGroup> groups;
    for (const auto& [name, pins] : layout) {
        output::GtkwGroup g{name, {}};
        if (pins == kDataBus && std::all_of(pins.begin(), pins.end(), has)) g.traces.push_back({"PD[7:0]", kDataBus});
        for (const std::string& p : pins)
            if (has(p)) g.traces.push_back({p, {}});
        groups.push_back(std::move(g));
    }
    return groups;
}

}  // namespace

RunResult run(const RunOptions& o, std::ostream& out) {
    // Every input is checked before anything runs or is written.
    BoardConfig board_config = o.board;
    board_config.camera_mode = o.mode;
    try {
        if (!o.scene_raw.empty()) board_config.scene = scene::read_raw(o.scene_raw);
        else if (board_config.scene.empty()) board_config.scene = scene::load(o.scene);
    } catch (const scene::Error& e) {
        throw InputError(e.what());
    }
    board_config.record_pin_history = !o.vcd.empty();
    check_output_path(o.out_png, "--out-png");
    check_output_path(o.out_pgm, "--out-pgm");
    check_output_path(o.out_raw, "--out-raw");
    check_output_path(o.json, "--json");
    check_output_path(o.vcd, "--vcd");
    const bool numbered_png = !o.out_png.empty() && output::is_numbered_pattern(o.out_png);
    try {
        if (numbered_png) output::numbered_path(o.out_png, 0);  // a malformed pattern fails here
        if (!o.out_png.empty() && output::format_from_path(o.out_png) != output::FrameFormat::Png)
            throw InputError("--out-png: " + o.out_png + ": the name must end in .png");
        if (!o.out_pgm.empty() && output::format_from_path(o.out_pgm) != output::FrameFormat::Pgm)
            throw InputError("--out-pgm: " + o.out_pgm + ": the name must end in .pgm");
    } catch (const std::runtime_error& e) {
        if (dynamic_cast<const InputError*>(&e)) throw;
        throw InputError(e.what());
    }
    if (!(o.max_time_s > 0)) throw InputError("--max-time must be a positive number of seconds");

    std::unique_ptr<Machine> machine;
    try {
        machine = std::make_unique<Machine>(MachineConfig{board_config, o.skip, o.timing});
        machine->load(o.firmware);
    } catch (const elf::Error& e) {
        throw InputError(e.what());
    } catch (const std::invalid_argument& e) {
        throw InputError(e.what());
    }
    Machine& m = *machine;
    Board& board = m.board();

    std::unique_ptr<checks::MemoryWatch> watch;
    if (o.watch_memory) watch = std::make_unique<checks::MemoryWatch>(m);

    std::vector<std::string> written;
    if (o.i2c_log) board.on_i2c_transfer([&](const signal::I2cTransfer& t) { out << transfer_line(t) << "\n"; });

    Waveform wave;
    auto warn_vcd_cut = [&] {
        if (!o.quiet)
            std::cerr << fmt::format("tessmere-sim: warning: --vcd: {} reached --vcd-max-size ({} bytes) at {:.6f} s; "
                                     "the waveform stops there\n",
                                     o.vcd, wave.writer->options().max_bytes, seconds(wave.writer->cut_time()));
    };
    if (!o.vcd.empty()) {
        std::vector<output::VcdSignal> signals;
        for (BoardPin p : kAllBoardPins) {
            wave.pins.push_back(p);
            wave.index.push_back(signals.size());
            signals.push_back({pin_name(p), board.pin_level(p, 0)});
        }
        output::VcdOptions vo;
        try {
            if (!o.vcd_window.empty()) vo.window = output::parse_time_window(o.vcd_window);
            if (!o.vcd_max_size.empty()) vo.max_bytes = output::parse_byte_size(o.vcd_max_size);
            vo.pins = o.vcd_pins.empty() ? std::vector<std::string>{"PB2", "PB3", "PA2", "PA3", "PA4", "PD0", "PD1",
                                                                   "PD2", "PD3", "PD4", "PD5", "PD6", "PD7"}
                                         : output::parse_pin_list(o.vcd_pins);
            if (!o.vcd_timescale.empty()) try {
                    vo.timescale = output::parse_timescale(o.vcd_timescale);
                } catch (const std::runtime_error& e) {
                    throw InputError(std::string("--vcd-timescale: ") + e.what());
                }
            if (o.vcd_bus) vo.buses.push_back({"PD[7:0]", kDataBus});
            wave.dumped = vo.pins;
            wave.writer = std::make_unique<output::VcdWriter>(o.vcd, signals, vo);
        } catch (const InputError&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw InputError(std::string("--vcd: ") + e.what());
        }
    }

    std::unique_ptr<view::Server> live;
    if (o.serve_port) {
        try {
            view::ServerOptions vo;
            vo.port = *o.serve_port;
            live = std::make_unique<view::Server>(vo);
        } catch (const std::runtime_error& e) {
            throw InputError(e.what());
        }
        out << "view: " << live->address() << "\n" << std::flush;
    }
    auto show = [&](const char* state, const RunResult& r, std::string summary = {}) {
        view::RunState rs;
        rs.state = state;
        rs.frames = r.frames;
        rs.stop_reason = r.stop_reason;
        rs.stop_detail = r.stop_detail;
        rs.summary_json = std::move(summary);
        live->publish(view::make_snapshot(m, rs));
    };

    RunResult result;
    const std::optional<std::uint32_t> frame_end = m.profile().frame_end;
    // Frame ends are counted in a free run only; under gdb they must not stop the core.
    if (frame_end && !o.gdb_port) m.cpu().add_stop_address(*frame_end);
    const Ticks max_ticks = Ticks(std::llround(o.max_time_s * double(kTicksPerSecond)));

    auto save_numbered = [&](unsigned number) {
        const std::string path = output::numbered_path(o.out_png, number);
        output::write_frame(path, m.frame_buffer(), output::FrameFormat::Png);
        written.push_back(path);
    };

    if (o.gdb_port) {
        MachineTarget target(m);
        if (live)
            target.observe([&](bool stopped) {
                if (stopped || live->wants_update()) show(stopped ? "stopped" : "running", result);
            });
        gdb::Server server(target, {.port = *o.gdb_port});
        if (!o.quiet) out << "gdb: target remote 127.0.0.1:" << server.port() << "\n" << std::flush;
        const gdb::SessionEnd end = server.serve_one();
        result.stop_reason = "debugger";
        result.stop_detail = std::string("gdb session ended: ") + to_string(end);
    } else {
        output::Progress progress({.quiet = o.quiet});
        for (;;) {
            const Ticks now = m.clock().now();
            if (now >= max_ticks) {
                result.stop_reason = "time-limit";
                result.stop_detail = fmt::format("the time limit of {} s passed", o.max_time_s);
                break;
            }
            const std::uint64_t left = m.clock().cycle_at_or_after(max_ticks) - m.clock().cycles;
            // With a page open, shorter slices let it see the lines fill.
            const std::uint64_t slice = live && live->watched() ? kWatchedSlice : kSlice;
            const StopReason why = m.run(std::min(slice, std::max<std::uint64_t>(left, 1)));
            if (live && live->wants_update()) show("running", result);
            if (wave.flush(board, m.clock().now())) warn_vcd_cut();
            progress.update(m.clock().now(), result.frames, m.clock().cycles);
            if (why == StopReason::CycleLimit) continue;
            if (why == StopReason::StopAddress && frame_end && m.cpu().pc() == *frame_end) {
                ++result.frames;
                if (numbered_png) save_numbered(result.frames);
                if (result.frames >= o.frames) {
                    result.stop_reason = "frames";
                    result.stop_detail = fmt::format("{} frame{} captured", result.frames, result.frames == 1 ? "" : "s");
                    break;
                }
                continue;
            }
            const StopInfo& info = m.cpu().last_stop();
            switch (why) {
                case StopReason::Trap:
                case StopReason::PollSettled:
                case StopReason::Sleeping: result.stop_reason = "settled"; break;
                case StopReason::Lockup: result.stop_reason = "lockup"; break;
                case StopReason::Exited: result.stop_reason = "exited"; break;
                default: result.stop_reason = to_string(why); break;
            }
            result.stop_detail = info.message;
            break;
        }
        progress.finish();
    }

    // Results.
    const Ticks end = m.clock().now();
    result.cycles = m.clock().cycles;
    result.sim_time_s = seconds(end);
    result.frame = m.frame_buffer();
    const std::uint32_t pc = m.cpu().pc();

    output::Summary s;
    s.set("schema", output::Summary::kSchemaVersion);
    s.set("firmware", o.firmware);
    s.set("scene", o.scene_raw.empty() ? o.scene : o.scene_raw);
    s.set("stop_reason", result.stop_reason);
    s.set("stop_detail", result.stop_detail);
    s.set("frames", result.frames);
    s.set("cycles", result.cycles);
    s.set("instructions", m.cpu().instructions());
    s.set("sim_time_s", result.sim_time_s);
    s.set("pc", output::Summary::hex32(pc));
    s.set("pc_function", symbol_at(m.image(), pc));
    s.set("exception", m.cpu().exception_number());
    s.set("primask", m.cpu().primask());
    s.set("stack_high_water", m.stack_high_water());
    if (watch) {
        json first = nullptr;
        if (const auto& f = watch->first_stray())
            first = {{"address", output::Summary::hex32(f->addr)}, {"size", f->size},
                     {"value", output::Summary::hex32(f->value)}, {"pc", output::Summary::hex32(f->pc)},
                     {"function", symbol_at(m.image(), f->pc)}, {"time_s", seconds(f->time)}};
        s.set("memory_watch", {{"stray_writes", watch->stray_writes()}, {"first", first},
                               {"stack_overflow", watch->stack_overflow()},
                               {"stack_high_water", watch->stack_high_water()},
                               {"lowest_sp", watch->lowest_sp() ? json(output::Summary::hex32(*watch->lowest_sp()))
                                                                : json(nullptr)}});
    } else {
        s.set("memory_watch", nullptr);
    }
    s.set("fidelity", board.camera() ? fidelity_json(board.fidelity()) : json(nullptr));
    s.set("i2c", json::array());
    for (const auto& t : board.i2c_transfers()) s.append("i2c", transfer_json(t));
    s.set("pb0_clock", json::array());
    for (const auto& span : board.pb0_stretches(end))
        s.append("pb0_clock", {{"start_s", seconds(span.start)},
                               {"end_s", span.end == kNever ? seconds(end) : seconds(span.end)},
                               {"hz", span.hz}, {"duty", span.duty}});
    s.set("timing", core::bound_name(o.timing));
    s.set("camera.mode", camera::mode_name(o.mode));
    s.set("camera.present", board.camera() != nullptr);
    s.set("camera.register_writes", json::array());
    for (const auto& w : board.camera_register_writes())
        s.append("camera.register_writes", {{"time_s", seconds(w.time)},
                                            {"register", fmt::format("0x{:02X}", w.reg)},
                                            {"value", fmt::format("0x{:02X}", w.value)}});
    s.set("camera.parameters", json::array());
    for (const auto& p : board.parameters())
        s.append("camera.parameters", {{"name", p.name}, {"value", p.value}, {"default", p.default_value}, {"unit", p.unit}});
    s.set("device_reports", json::array());
    // Once per kind of bad or unmodelled access: the first time it happened
    // (a count would depend on how much of a wait was skipped).
    for (const auto& r : board.device_reports())
        s.append("device_reports", {{"device", r.device}, {"issue", periph::issue_name(r.issue)},
                                    {"what", r.what}, {"first_s", seconds(r.first)}});
    for (const auto& r : m.bus().reports()) s.append("device_reports", {{"device", "bus"}, {"what", r}});

    // Outputs, each written whole or not at all.
    try {
        if (!o.out_png.empty() && !numbered_png) {
            output::write_frame(o.out_png, result.frame, output::FrameFormat::Png);
            written.push_back(o.out_png);
        }
        if (!o.out_pgm.empty()) {
            output::write_frame(o.out_pgm, result.frame, output::FrameFormat::Pgm);
            written.push_back(o.out_pgm);
        }
        if (!o.out_raw.empty()) {
            output::write_frame(o.out_raw, result.frame, output::FrameFormat::Raw);
            written.push_back(o.out_raw);
        }
        if (wave.writer) {
            if (wave.flush(board, end, true)) warn_vcd_cut();
            wave.writer->finish(end);
            written.push_back(o.vcd);
            const std::string gtkw = output::gtkw_path_for(o.vcd);
            output::write_gtkw(gtkw, std::filesystem::path(o.vcd).filename().string(), "board",
                               waveform_groups(wave.dumped));
            written.push_back(gtkw);
            s.set("vcd", {{"timescale", wave.writer->timescale().text()}, {"exact", wave.writer->exact()},
                          {"changes", wave.writer->changes_written()}});
        }
        if (wave.writer) {
            const output::VcdWriter& v = *wave.writer;
            s.set("vcd.max_bytes", v.options().max_bytes);
            s.set("vcd.cut_short", v.cut_short());
            s.set("vcd.cut_at_s", v.cut_short() ? json(seconds(v.cut_time())) : json(nullptr));
        }
        s.set("outputs", written);
        if (!o.json.empty()) {
            s.write(o.json);
            written.push_back(o.json);
        }
    } catch (const output::WriteError&) {
        throw;  // the system failed to take the bytes: not the user's input
    } catch (const std::runtime_error& e) {
        throw InputError(e.what());
    }
    result.summary = s.json();

    if (!o.quiet) {
        out << fmt::format("stopped: {} ({})\n", result.stop_reason, result.stop_detail);
        out << fmt::format("frames {}  sim time {:.6f} s  cycles {}  pc {} {}  primask {}\n", result.frames,
                           result.sim_time_s, result.cycles, output::Summary::hex32(pc), symbol_at(m.image(), pc),
                           m.cpu().primask());
        out << fmt::format("timing: {} bound of the manual's cycle ranges{}\n", core::bound_name(o.timing),
                           o.timing == core::Bound::Worst ? " (peripheral transfers wait 1 cycle: the model's assumption)" : "");
        for (const auto& w : board.camera_register_writes())
            out << fmt::format("camera register 0x{:02X} = 0x{:02X} at {:.1f} us\n", w.reg, w.value, seconds(w.time) * 1e6);
        for (const auto& span : board.pb0_stretches(end))
            if (span.hz > 0)
                out << fmt::format("PB0 clock {} ({:.0f} % duty) from {:.1f} us\n", rate(span.hz), span.duty * 100,
                                   seconds(span.start) * 1e6);
        if (board.camera()) {
            const auto f = board.fidelity();
            const bool exact = !f.frames.empty() && f.multiple == 0 && f.missed == 0 && f.mismatches == 0;
            out << fmt::format("capture fidelity: {} (bytes once {}, twice or more {}, missed {})\n",
                               f.frames.empty() ? "no frame read" : exact ? "exact" : "NOT exact", f.once, f.multiple, f.missed);
        }
        if (watch) {
            std::string what = "no stray write";
            if (const auto& f = watch->first_stray())
                what = fmt::format("{} stray write{} (first: {} bytes at {} by {} {})", watch->stray_writes(),
                                   watch->stray_writes() == 1 ? "" : "s", f->size, output::Summary::hex32(f->addr),
                                   output::Summary::hex32(f->pc), symbol_at(m.image(), f->pc));
            out << fmt::format("memory watch: {}, stack {} of {} bytes{}\n", what, watch->stack_high_water(),
                               watch->stack().size, watch->stack_overflow() ? ", OVERFLOW" : "");
        }
        if (o.preview) out << output::preview(result.frame, {.style = output::preview_style_for(1)});
        for (const auto& w : written) out << "wrote " << w << "\n";
    }
    if (live) {
        show("ended", result, s.text());
        if (o.serve_linger) {
            out << "view: the run has ended; the page stays up until Ctrl-C\n" << std::flush;
            view::Server::wait_for_stop_signal();
        }
    }
    return result;
}

}  // namespace sim

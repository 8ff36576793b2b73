#include "sim/runner/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <filesystem>
#include <iostream>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>

#include "sim/checks/memory_watch.h"
#include "sim/common/utf8_text.h"
#include "sim/gdb/server.h"
#include "sim/machine/gdb_target.h"
#include "sim/machine/machine.h"
#include "sim/output/frame_output.h"
#include "sim/output/gtkw.h"
#include "sim/output/progress.h"
#include "sim/runner/pace.h"
#include "sim/trace/trace.h"
#include "sim/view/snapshot.h"

namespace sim {

namespace {

// Cycles run between two looks at the progress line, the VCD and the clock.
constexpr std::uint64_t kSlice = 2'000'000;
// The same while a live view is watched: about a tenth of a frame.
constexpr std::uint64_t kWatchedSlice = 200'000;

// A signal's wish to stop, and who to tell: the running cores (one per
// session: Python may run scenarios in several threads at once, and a
// signal stops them all), the gdb server.
std::atomic<int> g_signal{0};
std::array<std::atomic<std::atomic<bool>*>, 64> g_halts{};
std::atomic<bool> g_begun{false};
std::atomic<gdb::Server*> g_server{nullptr};

// A session's place among g_halts while it runs.
class HaltSlot {
public:
    explicit HaltSlot(std::atomic<bool>* halt) {
        for (auto& slot : g_halts) {
            std::atomic<bool>* empty = nullptr;
            if (slot.compare_exchange_strong(empty, halt)) {
                slot_ = &slot;
                return;
            }
        }
        throw std::runtime_error("more than 64 runs at once");
    }
    ~HaltSlot() { slot_->store(nullptr); }
    HaltSlot(const HaltSlot&) = delete;
    HaltSlot& operator=(const HaltSlot&) = delete;

private:
    std::atomic<std::atomic<bool>*>* slot_ = nullptr;
};

std::string transfer_line(const signal::I2cTransfer& t) {
    std::string bytes;
    for (std::size_t i = 0; i < t.data.size(); ++i)
        bytes += fmt::format(" {:02X}{}", t.data[i], i < t.ack.size() && t.ack[i] ? "" : "(nak)");
    return fmt::format("i2c {:10.3f} us  START {:02X}{}{}{}{}", ticks_to_seconds(t.start) * 1e6,
                       (t.address << 1) | (t.read ? 1 : 0), t.address_ack ? "" : "(nak)", bytes, t.stop ? " STOP" : "",
                       fmt::format("  ({:.1f} us)", ticks_to_seconds(t.end - t.start) * 1e6));
}

// The GTKWave view of a dump: the board's pins in the pin table's groups
// (only those dumped), the data bus most significant bit first.
std::vector<output::GtkwGroup> waveform_groups(const std::vector<std::string>& dumped) {
    auto has = [&](const std::string& p) { return std::find(dumped.begin(), dumped.end(), p) != dumped.end(); };
    std::vector<output::GtkwGroup> groups;
    for (PinGroup group : kPinGroups) {
        output::GtkwGroup g{group_title(group), {}};
        std::vector<std::string> pins;
        for (BoardPin p : group == PinGroup::CameraData ? data_bus_msb_first() : pins_in(group))
            pins.push_back(pin_name(p));
        if (group == PinGroup::CameraData && std::all_of(pins.begin(), pins.end(), has))
            g.traces.push_back({data_bus_name(), pins});
        for (const std::string& p : pins)
            if (has(p)) g.traces.push_back({p, {}});
        groups.push_back(std::move(g));
    }
    return groups;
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
    std::string path;
    Ticks written_to = 0;
    bool primed = false;    // the levels at the window's start given
    bool stopped = false;   // past the window's end or the size limit

    // Writes the changes up to just before `end_of_slice` (a change may still
    // come at that time itself, from the next instruction), or up to it at
    // the end of the run. Returns true when the size limit was reached in this call.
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
        if (from < to) write_changes(board, from, to);
        written_to = now;
        board.forget_pin_history_before(now);
        if (writer->cut_short() || now >= w.to) {
            stopped = true;
            board.set_record_pin_history(false);
            return writer->cut_short();
        }
        return false;
    }

    void write_changes(const Board& board, Ticks from, Ticks to) {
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

    void start(const std::string& file, const output::VcdOptions& options, const Board& board) {
        std::vector<output::VcdSignal> signals;
        for (BoardPin p : kAllBoardPins) {
            pins.push_back(p);
            index.push_back(signals.size());
            signals.push_back({pin_name(p), board.pin_level(p, 0)});
        }
        writer = std::make_unique<output::VcdWriter>(file, signals, options);
        dumped = options.pins;
        path = file;
    }

    // The dump renamed into place, and its GTKWave save file beside it.
    VcdRecord finish(Ticks end) {
        writer->finish(end);
        VcdRecord r{writer->timescale().text(), writer->exact(), writer->changes_written(), writer->options().max_bytes,
                    std::nullopt, ""};
        // A save file goes beside a file only: beside a device it would land
        // in /dev, and standard output or a FIFO has no folder of its own.
        if (!writer->in_place()) {
            r.save_file = output::gtkw_path_for(path);
            output::write_gtkw(r.save_file, std::filesystem::path(path).filename().string(), "board",
                               waveform_groups(dumped),
                               output::gtkw_time(writer->options().window.from, writer->timescale()));
        }
        if (writer->cut_short()) r.cut_at = writer->cut_time();
        return r;
    }
};

int exit_code_of(const RunPlan& plan, const RunRecord& r);

class Session {
public:
    Session(const RunPlan& plan, std::ostream& out, view::Server* live)
        : plan_(plan), o_(plan.options), out_(out), live_(live), m_(MachineConfig{plan.board, plan.options.skip, plan.options.timing, plan.options.peripheral_wait, plan.options.engine}) {
        m_.load(plan.image);
        if (o_.gdb) listen_gdb();  // first: a port that cannot be had is bad input, before any output starts
        if (o_.watch_memory && !plan.watch_off) watch_ = std::make_unique<checks::MemoryWatch>(m_);
        if (o_.i2c_log) m_.board().on_i2c_transfer([this](const signal::I2cTransfer& t) { out_ << transfer_line(t) << "\n"; });
        if (plan.vcd) wave_.start(*o_.vcd, *plan.vcd, m_.board());
        if (plan.trace) tracer_ = std::make_unique<trace::Tracer>(m_, *plan.trace, out_);
        if (plan.profile.frame_end) m_.cpu().add_stop_address(*plan.profile.frame_end);
        if (g_signal) m_.cpu().halt_flag().store(true);  // it came before there was a core to stop
    }

    RunRecord run() {
        // The page shows the machine as it is from the start: at reset, the
        // frame buffer holding the RAM's start value.
        if (live_) live_->publish(snapshot(o_.gdb ? "halted" : "running"));
        if (o_.gdb) serve_gdb();
        else free_run();
        if (g_signal) stop("interrupted", fmt::format("stopped by signal {}", g_signal.load()));
        flush_waveform(true);
        if (wave_.writer) rec_.vcd = wave_.finish(m_.clock().now());
        if (tracer_) finish_trace();
        fill_record();
        if (live_) rec_.view_end = snapshot("ended");
        return std::move(rec_);
    }

private:
    void stop(std::string reason, std::string detail) {
        rec_.stop_reason = std::move(reason);
        rec_.stop_detail = std::move(detail);
    }

    // A stop of the core that the session handles itself (true: run on): a
    // slice's end, a frame's end short of the frames asked for, or any frame
    // end under gdb. A frame end that gdb stepped or broke onto is counted too.
    bool handled(StopReason why) {
        flush_waveform(false);
        if (why == StopReason::CycleLimit) return true;
        const bool frame_end = plan_.profile.frame_end && m_.cpu().pc() == *plan_.profile.frame_end &&
                               (why == StopReason::StopAddress || why == StopReason::Step || why == StopReason::Breakpoint);
        if (frame_end) {
            ++rec_.frames;
            save_numbered();
        }
        if (!frame_end || why != StopReason::StopAddress) return false;
        return attached_ || !frame_limit_applies() || rec_.frames < plan_.frames;
    }

    // A debug run stops at a number of frames only when asked to: its
    // default limit is the time limit alone.
    bool frame_limit_applies() const { return plan_.frames_asked || !o_.gdb; }

    void flush_waveform(bool end_of_run) {
        if (!wave_.flush(m_.board(), m_.clock().now(), end_of_run) || o_.quiet) return;
        std::cerr << fmt::format("tessmere-sim: warning: --vcd: {} reached --vcd-max-size ({} bytes) at {:.6f} s; "
                                 "the waveform stops there\n",
                                 wave_.path, wave_.writer->options().max_bytes,
                                 ticks_to_seconds(wave_.writer->cut_time()));
    }

    view::Snapshot snapshot(const char* state) {
        view::RunState rs;
        rs.state = state;
        rs.frames = rec_.frames;
        rs.stop_reason = rec_.stop_reason;
        rs.stop_detail = rec_.stop_detail;
        view::Snapshot s = view::make_snapshot(m_, rs);
        // The page's JSON needs UTF-8; a symbol is whatever bytes the image holds.
        s.function = utf8_escaped(s.function);
        s.stop_detail = utf8_escaped(s.stop_detail);
        return s;
    }

    void show(const char* state, bool now = false) {
        if (live_ && (now || live_->wants_update() || std::string_view(state) != "running")) live_->publish(snapshot(state));
    }

    // Between two slices, what a page of the live view asks: a pause (or the
    // end of a one-frame step), and the pace of the run.
    void attend_page() {
        const auto interrupted = [] { return g_signal.load() != 0; };
        if (live_->should_pause(rec_.frames)) {
            live_->publish(snapshot("paused"));
            live_->wait_while_paused(interrupted);
            pace_.restart();
            show("running", true);
        }
        const double factor = o_.realtime ? *o_.realtime : live_->watched() ? kViewRealtime : 0;
        pace_.keep(ticks_to_seconds(m_.clock().now()), factor, interrupted);
    }

    void save_numbered() {
        for (const auto& files : plan_.numbered) {
            const std::string path = output::numbered_path(files.pattern, rec_.frames);
            output::write_frame(path, m_.frame_buffer(), files.format);
            rec_.written.push_back(path);
        }
    }

    // Runs to the run's limits. With `pause`, returns false as soon as it
    // says so (the stop is then not recorded); true when the run has ended.
    bool free_run(const std::function<bool()>& pause = {}) {
        output::Progress progress({.quiet = o_.quiet});
        for (;;) {
            if (live_) attend_page();
            else if (o_.realtime) pace_.keep(ticks_to_seconds(m_.clock().now()), *o_.realtime, [] { return g_signal.load() != 0; });
            if (m_.clock().now() >= plan_.time_limit) {
                stop("time-limit", fmt::format("the time limit of {} s passed", plan_.time_limit_s));
                break;
            }
            if (pause && pause()) {
                progress.finish();
                return false;
            }
            const std::uint64_t left = m_.clock().cycle_at_or_after(plan_.time_limit) - m_.clock().cycles;
            // With a page open, shorter slices let it see the lines fill.
            const std::uint64_t slice = live_ && live_->watched() ? kWatchedSlice : kSlice;
            const std::uint64_t cycles = std::min(slice, std::max<std::uint64_t>(left, 1));
            const StopReason why = tracer_ ? tracer_->run(cycles) : m_.run(cycles);
            show("running");
            progress.update(m_.clock().now(), rec_.frames, m_.clock().cycles);
            if (handled(why)) continue;
            if (why == StopReason::StopAddress && frame_limit_applies() && rec_.frames >= plan_.frames) {
                stop("frames", fmt::format("{} frame{} captured", rec_.frames, rec_.frames == 1 ? "" : "s"));
                break;
            }
            stop(sim::stop_name(why), m_.cpu().last_stop().message);
            break;
        }
        progress.finish();
        return true;
    }

    // The gdb server, bound before any output starts (a busy port is bad input).
    void listen_gdb() {
        gdb_target_ = std::make_unique<MachineTarget>(m_, debug_hooks());
        try {
            gdb_ = std::make_unique<gdb::Server>(
                *gdb_target_, gdb::ServerOptions{.port = *o_.gdb, .notice = [this](std::string_view s) {
                    out_ << "gdb: " << s << "\n" << std::flush;
                }});
        } catch (const std::system_error& e) {
            throw InputError(fmt::format("--gdb: cannot listen on 127.0.0.1:{}: {}", *o_.gdb, e.code().message()));
        }
    }

    MachineTarget::Hooks debug_hooks() {
        return {
            .on_stop = [this](StopReason why) {
                const bool run_on = handled(why);
                if (debug_limit_reached(why)) return MachineTarget::Verdict::EndRun;
                return run_on ? MachineTarget::Verdict::RunOn : MachineTarget::Verdict::Report;
            },
            .cycles_left = [this]() -> std::uint64_t {
                if (!o_.max_time) return std::numeric_limits<std::uint64_t>::max();
                const std::uint64_t end = m_.clock().cycle_at_or_after(plan_.time_limit);
                return end > m_.clock().cycles ? end - m_.clock().cycles : 0;
            },
            .frames = [this] { return rec_.frames; },
            .end_message = [this] {
                return fmt::format("tessmere-sim: {} ({}): the run ends; its report follows on the simulator's side",
                                   rec_.stop_detail, rec_.stop_reason);
            },
            .end_status = [this] { return exit_code_of(plan_, rec_); },
            .timing_changed = [this](core::Bound b) {
                rec_.notes.push_back(fmt::format("timing: the {} bound from {:.6f} s simulated on (monitor timing)",
                                                 core::bound_name(b), m_.sim_time_s()));
            },
            // A reset starts the run over (the clock at 0): what records
            // along the time cannot go back with it.
            .reset_refused = [this]() -> std::string {
                if (!o_.vcd && !o_.trace) return "";
                return fmt::format("reset: not while {} records the run (its time would run backwards); end this run "
                                   "and start another", o_.vcd ? "--vcd" : "--trace");
            },
            .on_reset = [this] {
                rec_.notes.push_back(fmt::format("the target was reset by gdb after {} frame{} (monitor reset): the run "
                                                 "counts from there",
                                                 rec_.frames, rec_.frames == 1 ? "" : "s"));
                rec_.frames = 0;
            },
            .observe = [this](bool stopped) {
                show(stopped ? "halted" : "running");
                // A continue under gdb keeps --realtime's pace as a free run
                // does; the time gdb holds the target is not caught up after.
                if (stopped) pace_.restart();
                else if (o_.realtime)
                    pace_.keep(ticks_to_seconds(m_.clock().now()), *o_.realtime,
                               [this] { return g_signal.load() != 0 || gdb_target_->halt_requested(); });
            },
        };
    }

    // Under gdb only the limits asked for end the run (--frames, --max-time),
    // and with one of them a settled core too, as a free run would end.
    bool debug_limit_reached(StopReason why) {
        if (plan_.frames_asked && rec_.frames >= plan_.frames) {
            stop("frames", fmt::format("{} frame{} captured", rec_.frames, rec_.frames == 1 ? "" : "s"));
        } else if (o_.max_time && m_.clock().now() >= plan_.time_limit) {
            stop("time-limit", fmt::format("the time limit of {} s passed", plan_.time_limit_s));
        } else if ((plan_.frames_asked || o_.max_time) && std::string_view(stop_name(why)) == "settled") {
            stop("settled", m_.cpu().last_stop().message);
        } else {
            return false;
        }
        return true;
    }

    // Debugger after debugger (--gdb-keep); after a detach the target runs
    // on to the run's limits (stopping for the next debugger, with
    // --gdb-keep), or the run ends there (--gdb-detach end).
    void serve_gdb() {
        g_server = gdb_.get();
        if (g_signal) gdb_->stop();  // it came while the server was made
        std::cerr << "gdb: target remote 127.0.0.1:" << gdb_->port() << "\n" << std::flush;
        for (;;) {
            attached_ = true;
            const gdb::SessionEnd end = gdb_->serve_one();
            attached_ = false;
            if (gdb_target_->ended()) break;  // the stop is recorded
            const bool detached = end == gdb::SessionEnd::Detached || end == gdb::SessionEnd::Disconnected;
            if (detached && !g_signal && o_.gdb_detach == GdbDetach::RunOn) {
                if (!o_.quiet) out_ << "gdb: " << to_string(end) << "; the target runs on to the run's limits\n" << std::flush;
                if (free_run(o_.gdb_keep ? std::function<bool()>([this] { return gdb_->client_waiting(); })
                                         : std::function<bool()>()))
                    break;
                continue;
            }
            if (detached && !g_signal && o_.gdb_keep) continue;
            stop("debugger", std::string("gdb session ended: ") + to_string(end));
            break;
        }
        g_server = nullptr;
    }

    void fill_record();

    void finish_trace() {
        tracer_->finish();
        const trace::Options& t = tracer_->options();
        TraceRecord& r = rec_.trace.emplace();
        r.categories = trace::category_names(t.categories);
        r.file = t.file;
        r.lines = tracer_->lines();
        r.max_bytes = t.max_bytes;
        if (tracer_->cut_short()) r.cut_at = tracer_->cut_time();
        if (r.cut_at && !o_.quiet)
            std::cerr << fmt::format("tessmere-sim: warning: --trace reached --trace-max-size ({} bytes) at {:.6f} s; "
                                     "the trace stops there\n", t.max_bytes, ticks_to_seconds(*r.cut_at));
    }

    const RunPlan& plan_;
    const RunOptions& o_;
    std::ostream& out_;
    view::Server* live_;
    Machine m_;
    HaltSlot halt_slot_{&m_.cpu().halt_flag()};  // a signal reaches this run's core
    std::unique_ptr<checks::MemoryWatch> watch_;
    Waveform wave_;
    std::unique_ptr<trace::Tracer> tracer_;  // declared after m_: detached before the machine goes
    Pace pace_;
    std::unique_ptr<MachineTarget> gdb_target_;
    std::unique_ptr<gdb::Server> gdb_;
    bool attached_ = false;  // a debugger is served: frame ends run on, only the limits asked for stop
    RunRecord rec_;
};

void Session::fill_record() {
    Board& board = m_.board();
    rec_.end = m_.clock().now();
    rec_.cycles = m_.clock().cycles;
    rec_.instructions = m_.cpu().instructions();
    rec_.skipped_cycles = m_.cpu().skipped_cycles();
    rec_.pc = m_.cpu().pc();
    rec_.pc_function = m_.image().function_at(rec_.pc);
    rec_.exception = m_.cpu().exception_number();
    rec_.primask = m_.cpu().primask();
    rec_.stack_high_water = m_.stack_high_water();
    if (plan_.profile.frame_buffer) rec_.frame = m_.frame_buffer();
    if (watch_) {
        WatchRecord& w = rec_.watch.emplace();
        w.watching = to_string(plan_.profile.ram_source);
        w.stray_writes = watch_->stray_writes();
        w.first = watch_->first_stray();
        if (w.first) w.first_function = m_.image().function_at(w.first->pc);
        w.stack_overflow = watch_->stack_overflow();
        w.stack_high_water = watch_->stack_high_water();
        w.stack_size = watch_->stack().size;
        w.lowest_sp = watch_->lowest_sp();
    }
    rec_.camera_present = board.camera() != nullptr;
    if (rec_.camera_present) rec_.fidelity = board.fidelity();
    rec_.i2c.assign(board.i2c_transfers().begin(), board.i2c_transfers().end());
    rec_.pb0_clock = board.camera_clock_stretches(rec_.end);
    rec_.camera_writes = board.camera_register_writes();
    rec_.parameters = board.parameters();
    rec_.device_reports = board.device_reports();
    rec_.bus_reports = m_.bus().reports();
    if (rec_.stop_reason == "exited") rec_.exit_status = m_.cpu().exit_code();
}

// What --expect asked for and the run did not reach.
std::vector<RunRecord::Unmet> unmet_of(const RunPlan& plan, const RunRecord& r) {
    std::vector<RunRecord::Unmet> unmet;
    for (const std::string& e : plan.expect) {
        std::string why;
        if (e == "frames" && r.frames < plan.frames) {
            why = fmt::format("{} of {} frames captured ({})", r.frames, plan.frames, r.stop_reason);
        } else if (e == "exact") {
            const camera::Fidelity& f = r.fidelity;
            if (!r.camera_present) why = "no camera on the board";
            else if (f.frames.empty()) why = "no frame was read";
            else if (!f.exact())
                why = fmt::format("bytes taken once {}, twice or more {}, missed {}, read wrong {}", f.once, f.multiple,
                                  f.missed, f.mismatches);
        }
        if (!why.empty()) unmet.push_back({e, why});
    }
    return unmet;
}

// The command line's status: 128 + signal when interrupted, the firmware's
// own when it exited, 1 for a run of the camera firmware that ended before
// the frames it was to capture (the default 1 as any number asked for;
// unless a time limit that was asked for ended it) or that missed an
// expectation, 0 otherwise.
int exit_code_of(const RunPlan& plan, const RunRecord& r) {
    if (r.stop_reason == "interrupted") return 128 + g_signal.load();
    if (!r.unmet.empty()) return 1;
    if (r.exit_status) return *r.exit_status == 0 ? 0 : 1;
    const bool asked_time_limit = r.stop_reason == "time-limit" && plan.options.max_time;
    // A debug run has no frame count of its own: only one asked for is due.
    const bool frames_due = plan.frames_asked || !plan.options.gdb;
    if (plan.profile.has_frames() && frames_due && r.frames < plan.frames && r.stop_reason != "debugger" &&
        !asked_time_limit)
        return 1;
    return 0;
}

}  // namespace

RunRecord run_session(const RunPlan& plan, std::ostream& out, view::Server* live) {
    g_begun = true;  // before the first output is opened
    Session session(plan, out, live);
    RunRecord r = session.run();
    r.unmet = unmet_of(plan, r);
    r.exit_code = exit_code_of(plan, r);
    return r;
}

int session_signal() noexcept { return g_signal.load(); }

bool session_begun() noexcept { return g_begun; }

void clear_interrupt() noexcept { g_signal = 0; }

void interrupt_session(int signal) noexcept {
    g_signal = signal;
    for (auto& slot : g_halts)
        if (std::atomic<bool>* halt = slot.load()) halt->store(true);
    if (gdb::Server* server = g_server.load()) server->stop();
}

}  // namespace sim

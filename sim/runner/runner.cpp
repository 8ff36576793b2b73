#include "sim/runner/runner.h"

#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "sim/output/gtkw.h"
#include "sim/runner/plan.h"
#include "sim/runner/render.h"
#include "sim/runner/session.h"

namespace sim {

namespace {

// The view's status lines go to standard error, whatever `out` is: an
// output on standard output (--json -) must hold nothing else.
std::unique_ptr<view::Server> start_view(const RunOptions& o) {
    if (!o.serve_port) return nullptr;
    view::ServerOptions vo;
    vo.port = *o.serve_port;
    std::unique_ptr<view::Server> live;
    try {
        live = std::make_unique<view::Server>(vo);
    } catch (const std::runtime_error& e) {
        throw InputError(std::string("--serve: ") + e.what());
    }
    // The page's buttons work from the first moment, except under gdb (which holds the run).
    live->enable_controls(!o.gdb);
    std::cerr << "view: " << live->address() << "\n" << std::flush;
    return live;
}

// The page shows the end with the summary, and stays up until a signal;
// a run that a signal ended does not wait for another.
void end_view(view::Server& live, const RunOptions& o, RunRecord& record, const output::Summary& summary) {
    record.view_end->summary_json = summary.text();
    live.publish(*record.view_end);
    if (!o.serve_linger || session_signal()) return;
    std::cerr << "view: the run has ended; the page stays up until Ctrl-C\n" << std::flush;
    view::Server::wait_for_stop_signal([] { return session_signal() != 0; });
}

std::string failure_of(const RunPlan& plan, const RunRecord& r) {
    if (r.exit_code == 0) return "";
    if (r.stop_reason == "interrupted") return "interrupted: " + r.stop_detail;
    if (!r.unmet.empty()) {
        std::string s = "--expect not met:";
        for (std::size_t i = 0; i < r.unmet.size(); ++i)
            s += fmt::format("{} {}: {}", i ? ";" : "", r.unmet[i].name, r.unmet[i].reason);
        return s;
    }
    if (r.exit_status) return fmt::format("the firmware exited with status {}", *r.exit_status);
    return fmt::format("the run ended after {} of {} frames: {} ({})", r.frames, plan.frames, r.stop_reason,
                       r.stop_detail);
}

}  // namespace

RunResult run(const RunOptions& options, std::ostream& out) {
    clear_interrupt();
    const RunPlan plan = make_plan(options);
    const std::unique_ptr<view::Server> live = start_view(options);
    RunRecord record = run_session(plan, out, live.get());

    std::vector<std::string> written = record.written;  // numbered frames
    for (auto& f : write_frame_files(plan, record)) written.push_back(std::move(f));
    if (options.vcd) {
        written.push_back(*options.vcd);
        if (record.vcd && !record.vcd->save_file.empty()) written.push_back(record.vcd->save_file);
    }
    if (record.trace && !record.trace->file.empty()) written.push_back(record.trace->file);
    const output::Summary summary = summary_of(plan, record, written);
    if (options.json) {
        summary.write(*options.json);
        written.push_back(*options.json);
    }
    if (!options.quiet) print_report(out, plan, record, written);
    if (live) end_view(*live, options, record, summary);

    RunResult result;
    result.stop_reason = record.stop_reason;
    result.stop_detail = record.stop_detail;
    result.exit_code = record.exit_code;
    result.failure = failure_of(plan, record);
    result.frames = record.frames;
    result.cycles = record.cycles;
    result.skipped_cycles = record.skipped_cycles;
    result.sim_time_s = ticks_to_seconds(record.end);
    if (record.frame) result.frame = std::move(*record.frame);
    result.summary = summary.json();
    return result;
}

}  // namespace sim

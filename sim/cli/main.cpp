// tessmere-sim: runs the Tessmere firmware image on a model of the whole
// board, and turns raw frame buffers into pictures.
//
//   tessmere-sim run build/tessmere.elf --scene photo.jpg --out-png out/frame.png
//   tessmere-sim show out/frame.raw --out-png out/frame.png
//   tessmere-sim run build/tessmere.elf --fault byte-ready=low@2:10:100,until=50ms
//   tessmere-sim run build/tessmere.elf --scenario scenarios/two-scenes.toml
//   tessmere-sim faults build/tessmere.elf     (every fault case, one line each)
//
// Exit status: 0 when the run ended as asked (frames captured, time limit,
// the firmware settled, or exited by semihosting with ApplicationExit),
// 1 for a run short of the frames asked for, another exit of the firmware
// or any other failure, 2 for bad input (one line on stderr, nothing
// written), 128 + the signal for SIGINT or SIGTERM (the run stops, its
// summary and outputs so far are written).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

#include <signal.h>
#include <unistd.h>

#include "sim/common/bounded_read.h"
#include "sim/elf/elf_image.h"
#include "sim/faults/faults.h"
#include "sim/checks/matrix.h"
#include "sim/runner/runner.h"
#include "sim/runner/session.h"
#include "sim/scenario/scenario.h"
#include "sim/output/frame_output.h"

namespace {

// NO_COLOR (https://no-color.org) or an output that is no terminal: plain text.
bool colour_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return !(no_color && *no_color) && ::isatty(1);
}

int show(const std::string& raw, const std::string& png, bool quiet) {
    std::vector<std::uint8_t> frame;
    try {
        frame = sim::read_bounded(raw, sim::kPictureBytes, "a frame buffer");
    } catch (const sim::InputTooLarge& e) {
        throw sim::InputError(fmt::format("{}: a frame buffer is {} bytes, this file has {}", raw, sim::kPictureBytes,
                                          e.size ? std::to_string(e.size) : fmt::format("more than {}", sim::kPictureBytes)));
    } catch (const sim::FileError& e) {
        throw sim::InputError(e.what());
    }
    if (frame.size() != sim::kPictureBytes)
        throw sim::InputError(fmt::format("{}: a frame buffer is {} bytes, this file has {}", raw,
                                          sim::kPictureBytes, frame.size()));
    if (!png.empty()) {
        try {
            sim::output::write_frame(png, frame, sim::output::FrameFormat::Png);
        } catch (const sim::output::WriteError&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw sim::InputError(e.what());
        }
    }
    if (!quiet)
        std::cout << sim::output::preview(
            frame, {.style = colour_wanted() ? sim::output::preview_style_for(1) : sim::output::PreviewStyle::Ascii});
    if (!png.empty()) std::cout << "wrote " << png << "\n";
    return 0;
}

// Runs the fault matrix and prints one line per case; 1 if any case fails.
int fault_matrix(const sim::checks::MatrixOptions& o, const std::vector<std::string>& only) {
    for (const std::string* f : {&o.firmware, &o.test_image})
        if (!f->empty() && !std::filesystem::is_regular_file(*f)) throw sim::InputError(*f + ": no such file");
    std::vector<sim::checks::CaseResult> rows;
    try {
        if (only.empty()) {
            rows = sim::checks::run_matrix(o);
        } else {
            for (const auto& n : only) rows.push_back(sim::checks::run_case(n, o));
        }
    } catch (const std::invalid_argument& e) {
        throw sim::InputError(e.what());
    } catch (const sim::FileError& e) {
        throw sim::InputError(e.what());
    }
    unsigned failed = 0;
    for (const auto& r : rows) {
        std::cout << fmt::format("{:<38} {}\n  expected: {}\n  observed: {}\n", r.name, r.pass ? "PASS" : "FAIL",
                                 r.expected, r.observed);
        for (const auto& f : r.failures) std::cout << "  differs: " << f << "\n";
        failed += r.pass ? 0 : 1;
    }
    if (o.test_image.empty()) std::cout << "(gated-peripheral-access skipped: no test image)\n";
    std::cout << fmt::format("faults: {} passed, {} failed\n", rows.size() - failed, failed);
    return failed ? 1 : 0;
}

// Options whose value is a string: "given" is told apart from "given empty".
struct StringOption {
    std::shared_ptr<std::string> value = std::make_shared<std::string>();  // where CLI11 writes, whatever copies
    CLI::Option* option = nullptr;
    std::optional<std::string> get() const {
        return option->count() ? std::optional<std::string>(*value) : std::nullopt;
    }
};

StringOption add_string(CLI::App* app, const std::string& name, const std::string& help) {
    StringOption s;
    s.option = app->add_option(name, *s.value, help);
    return s;
}

// A TCP port: 0 (any free one) to 65535.
std::uint16_t port_number(const char* option, const std::string& text) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535)
        throw sim::InputError(fmt::format("{}: '{}' is not a port number (0 to 65535; 0 takes any free port)", option, text));
    return std::uint16_t(v);
}

void on_signal(int signal) { sim::interrupt_session(signal); }

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessmere-sim: the Tessmere camera board, simulated"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tessmere-sim ") + TESSMERE_VERSION + " (" + TESSMERE_COMMIT + ")");

    sim::RunOptions o;
    std::string mode = "timed";
    bool no_camera = false, no_skip = false, no_watch = false;
    auto* run = app.add_subcommand("run", "run a firmware image on the simulated board");
    run->add_option("firmware", o.firmware, "the firmware ELF (build/tessmere.elf)")->required();
    auto* scene = run->add_option("--scene", o.scene, "what the camera sees: a PNG, JPEG, PGM/PPM, a raw stream of "
                                                      "one or more frames, a folder of those (one per frame, by name), "
                                                      "or pattern:gradient|bars|checker|testcard")
                      ->capture_default_str();
    auto scene_raw = add_string(run, "--scene-raw", "a raw stream of one or more frames of 94 x 256 camera bytes, taken as it stands");
    scene_raw.option->excludes(scene);
    run->add_option("--mode", mode, "camera timing: lockstep (every read gets the next byte) or timed")
        ->check(CLI::IsMember({"lockstep", "timed"}))
        ->capture_default_str();
    unsigned frames = 1;
    auto* frames_opt = run->add_option("--frames", frames, "stop after this many frames (default 1)");
    double max_time = 0;
    auto* max_time_opt = run->add_option(
        "--max-time", max_time, "stop after this much simulated time, in seconds (default 10, or 1 per frame asked for)");
    run->add_flag("--no-camera", no_camera, "a board without a camera");
    run->add_flag("--no-skip", no_skip, "execute every wait instead of skipping ahead (same results, slower)");
    std::string timing = "typical";
    run->add_option("--timing", timing,
                    "cycle costs the manual gives as ranges: best (lowest), typical, or worst (highest; "
                    "peripheral transfers wait 1 cycle unless --peripheral-wait says otherwise)")
        ->check(CLI::IsMember({"best", "typical", "worst"}))
        ->capture_default_str();
    unsigned peripheral_wait = 0;
    auto* peripheral_wait_opt = run->add_option(
        "--peripheral-wait", peripheral_wait,
        fmt::format("wait cycles of every peripheral transfer, 0 to {}, under any --timing (default: 0, or 1 under "
                    "worst). The model's assumption: the manual leaves it to the chip, and this family's successor "
                    "documents APB GPIO changing every two clocks",
                    sim::core::kMaxPeripheralWait));
    auto out_png = add_string(run, "--out-png", "the frame as PNG; with %03d in the name, every frame");
    auto out_pgm = add_string(run, "--out-pgm", "the last frame as PGM");
    auto out_raw = add_string(run, "--out-raw", fmt::format("the last frame buffer, {} bytes", sim::kPictureBytes));
    auto json = add_string(run, "--json", "the run summary as JSON");
    auto vcd = add_string(run, "--vcd", "a waveform of the board's pins (Value Change Dump), and beside it a "
                                        "GTKWave save file (.gtkw) with the pins grouped");
    auto vcd_pins = add_string(run, "--vcd-pins", "pins of the waveform, e.g. PB2,PB3,PA2-PA4 (default: all but PB0)");
    auto vcd_window = add_string(run, "--vcd-window", "time window of the waveform, FROM:TO, e.g. 1ms:3ms");
    auto vcd_max_size =
        add_string(run, "--vcd-max-size", "stop the waveform (with a warning) at about this size, e.g. 100M (default 1G)");
    auto vcd_timescale = add_string(run, "--vcd-timescale",
                                    "time unit of the waveform, e.g. 10ns (default: the coarsest in which every edge "
                                    "is exact, else 1 ns, rounding each edge by at most 1/3 ns)");
    run->add_flag("--vcd-bus", o.vcd_bus,
                  "PD[7:0] also as an 8-bit VCD vector (GTKWave reads it; libsigrok 0.5 stops at it)");
    auto trace = add_string(run, "--trace",
                            "trace insn (instructions, disassembled), mmio (register accesses), exc (exceptions), i2c "
                            "(transfers), or all; a file name last, else to the output: e.g. insn,mmio,out/run.trace");
    auto trace_window = add_string(run, "--trace-window", "time window of the trace, FROM:TO, e.g. 2ms:2.5ms");
    auto trace_max_size =
        add_string(run, "--trace-max-size", "stop the trace (with a warning) at about this size, e.g. 100M (default 1G)");
    auto gdb = add_string(run, "--gdb", "serve the GDB remote protocol on 127.0.0.1:PORT (0: any free port); "
                                                  "the run records as a free run does");
    run->add_flag("--gdb-keep", o.gdb_keep, "with --gdb: serve the next debugger after one detaches");
    auto serve = add_string(run, "--serve",
                                  "show the run live in a browser at http://127.0.0.1:PORT/ (0 picks a port); "
                                  "the page stays up after the run until Ctrl-C");
    run->add_flag("--i2c-log", o.i2c_log, "print each I2C transfer as it ends");
    run->add_flag("--preview", o.preview, "print the frame in the terminal");
    run->add_flag("-q,--quiet", o.quiet, "print nothing but errors");
    run->add_option("--fault", o.fault, "inject a fault (repeatable); see the list below")->take_all();
    run->add_option("--camera-timing", o.camera_timing,
                    "camera timing in camera clocks, e.g. clocks_per_byte=2,strobe_half_clocks=1");
    run->add_flag("--no-memory-watch", no_watch, "do not check the firmware's writes against its own RAM");
    std::string scenario;
    run->add_option("--scenario", scenario,
                    "a run described in a TOML file, its keys named as these options (those given here win)");
    run->footer(std::string(sim::faults::grammar()) + "\nscenario keys (--scenario FILE.toml; each as its option above): " +
                sim::scenario::keys() + "\n");

    sim::checks::MatrixOptions mo;
    std::vector<std::string> only_cases;
    bool matrix_no_skip = false;
    auto* faults_cmd = app.add_subcommand("faults", "run every fault case on the firmware and compare with its design");
    faults_cmd->add_option("firmware", mo.firmware, "the firmware ELF")->capture_default_str();
    faults_cmd->add_option("--test-image", mo.test_image,
                           "the fault test image (default: test-images/image-fault_access.elf beside the firmware)");
    faults_cmd->add_option("--case", only_cases, "run only these cases");
    faults_cmd->add_flag("--no-skip", matrix_no_skip, "execute every wait instead of skipping ahead");
    mo.firmware = "build/tessmere.elf";

    std::string raw, png;
    bool show_quiet = false;
    auto* show_cmd = app.add_subcommand(
        "show", fmt::format("turn a raw frame buffer ({} bytes) into a PNG and a preview", sim::kPictureBytes));
    show_cmd->add_option("raw", raw, "the raw frame buffer")->required()->check(CLI::ExistingFile);
    show_cmd->add_option("--out-png", png, "write the picture here");
    show_cmd->add_flag("-q,--quiet", show_quiet, "no terminal preview");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "tessmere-sim: " << e.what() << " (see --help)\n";
        return 2;
    }

    try {
        if (show_cmd->parsed()) return show(raw, png, show_quiet);
        if (faults_cmd->parsed()) {
            if (faults_cmd->count("--test-image") == 0) {
                const auto beside = std::filesystem::path(mo.firmware).parent_path() / "test-images/image-fault_access.elf";
                mo.test_image = std::filesystem::is_regular_file(beside) ? beside.string() : "";
            }
            mo.skip = !matrix_no_skip;
            return fault_matrix(mo, only_cases);
        }
        o.scene_raw = scene_raw.get();
        o.mode = mode == "lockstep" ? sim::camera::Mode::Lockstep : sim::camera::Mode::Timed;
        if (frames_opt->count()) o.frames = frames;
        if (max_time_opt->count()) o.max_time = max_time;
        if (const auto port = gdb.get()) o.gdb = port_number("--gdb", *port);
        if (const auto port = serve.get()) o.serve_port = port_number("--serve", *port);
        o.out_png = out_png.get();
        o.out_pgm = out_pgm.get();
        o.out_raw = out_raw.get();
        o.json = json.get();
        o.vcd = vcd.get();
        o.vcd_pins = vcd_pins.get();
        o.vcd_window = vcd_window.get();
        o.vcd_timescale = vcd_timescale.get();
        o.vcd_max_size = vcd_max_size.get();
        o.trace = trace.get();
        o.trace_window = trace_window.get();
        o.trace_max_size = trace_max_size.get();
        o.skip = !no_skip;
        o.timing = timing == "best"    ? sim::core::Bound::Best
                   : timing == "worst" ? sim::core::Bound::Worst
                                       : sim::core::Bound::Typical;
        if (peripheral_wait_opt->count()) o.peripheral_wait = peripheral_wait;
        o.watch_memory = !no_watch;
        o.color = colour_wanted();
        if (no_camera) o.board.camera_present = false;
        if (!scenario.empty())
            sim::scenario::apply(scenario, o, [&](std::string_view name) {
                return run->count("--" + std::string(name)) > 0;
            });
        catch_signals();
        const sim::RunResult r = sim::run(o, std::cout);
        if (!r.failure.empty()) std::cerr << "tessmere-sim: " << r.failure << "\n";
        return r.exit_code;
    } catch (const sim::InputError& e) {
        std::cerr << "tessmere-sim: " << e.what() << "\n";
        return 2;
    } catch (const std::bad_alloc&) {
        // The readers of every input turn this into a message naming the
        // file; here it is the run itself that did not fit.
        std::cerr << "tessmere-sim: out of memory\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tessmere-sim: " << e.what() << "\n";
        return 1;
    }
}

// tessmere-sim: runs the Tessmere firmware image on a model of the whole
// board, and turns raw frame buffers into pictures.
//
//   tessmere-sim run build/tessmere.elf --scene photo.jpg --out-png out/frame.png
//   tessmere-sim show out/frame.raw --out-png out/frame.png
//   tessmere-sim run build/tessmere.elf --fault byte-ready=low@2:10:100,until=50ms
//   tessmere-sim run build/tessmere.elf --scenario scenarios/two-scenes.toml
//   tessmere-sim faults build/tessmere.elf     (every fault case, one line each)
//
// Exit status: 0 when the run ended as asked (frames captured, a time limit
// given, an image without frames settled, or exited by semihosting with
// ApplicationExit), 1 for a run short of its frames (default 1), an
// --expect not met, another exit of the firmware
// or any other failure, 2 for bad input (one line on stderr, nothing
// written), 128 + the signal for SIGINT, SIGTERM or SIGHUP (while the
// inputs are read: at once, nothing written; during the run: the run stops,
// its summary and outputs so far are written).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <signal.h>
#include <unistd.h>

#include "sim/cli/help_format.h"
#include "sim/common/bounded_read.h"
#include "sim/elf/elf_image.h"
#include "sim/faults/faults.h"
#include "sim/checks/matrix.h"
#include "sim/cli/run_command.h"
#include "sim/runner/output_check.h"
#include "sim/runner/runner.h"
#include "sim/runner/session.h"
#include "sim/output/frame_output.h"

namespace {

// NO_COLOR (https://no-color.org) or an output that is no terminal: plain text.
bool colour_wanted() {
    // A NO_COLOR that is set but empty counts as not set. Descriptor 1 is stdout, so sending only
    // stderr to a file leaves colour on.
    const char* no_color = std::getenv("NO_COLOR");
    return !(no_color && *no_color) && ::isatty(1);
}

// SIGINT, SIGTERM and SIGHUP: while the inputs are read nothing has been
// written, so the process ends at once (a FIFO nobody writes never holds it);
// once the run has begun, the run stops and its outputs so far are kept.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int signal) {
    if (!sim::session_begun()) ::_exit(128 + signal);
    sim::interrupt_session(signal);
}

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kStopSignals) sigaction(s, &sa, nullptr);
    // A closed pipe is a write error that names the output (exit 1), not a
    // silent death.
    signal(SIGPIPE, SIG_IGN);
}

// Holds the stop signals back while a file is written whole (show's
// picture), so an interrupt never leaves half of one.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kStopSignals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Standard output carried what the user asked for (the report, a preview,
// a trace): a failure to write it is the run's failure.
int standard_output_checked(int status) {
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::cerr << "tessmere-sim: standard output: cannot write" << (errno ? std::string(": ") + std::strerror(errno) : "")
              << "\n";
    return status == 0 ? 1 : status;
}

int show(const std::string& raw, const std::string& png, bool quiet) {
    if (!png.empty()) sim::check_outputs_against_inputs({{"the frame buffer shown", raw}}, {{"--out-png", png, "", false, 0}});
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
            const SignalsHeld held;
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
    // Both paths are checked before a case runs. An empty test image path passes, because it
    // stands for leaving that case out.
    for (const std::string* f : {&o.firmware, &o.test_image})
        if (!f->empty() && !std::filesystem::is_regular_file(*f)) throw sim::InputError(*f + ": no such file");
    std::vector<sim::checks::CaseResult> rows;
    try {
        if (only.empty()) {
            rows = sim::checks::run_matrix(o);
        } else {
            // Cases run in the order given, and a name given twice runs twice. Printing waits
            // until all have ended, so an unknown name anywhere in the list discards the rows
            // before it and leaves one error line.
            for (const auto& n : only) rows.push_back(sim::checks::run_case(n, o));
        }
    } catch (const std::invalid_argument& e) {
        throw sim::InputError(e.what());
    } catch (const sim::FileError& e) {
        throw sim::InputError(e.what());
    }
    // Goes up by at most one per row, so rows.size() - failed below cannot wrap. A row counts by
    // its pass flag; the failures list is only printed.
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


// `faults`: the fault matrix, on the firmware and its fault test image.
struct FaultsCommand {
    CLI::App* app = nullptr;
    sim::checks::MatrixOptions options;
    std::vector<std::string> only_cases;
    bool no_skip = false;

    explicit FaultsCommand(CLI::App& parent) {
        app = parent.add_subcommand("faults", "run every fault case on the firmware and compare with its design");
        options.firmware = "build/tessmere.elf";
        app->add_option("firmware", options.firmware, "the firmware ELF")->capture_default_str();
        app->add_option("--test-image", options.test_image,
                        "the fault test image (default: test-images/image-fault_access.elf beside the firmware)");
        app->add_option("--case", only_cases, "run only these cases");
        app->add_flag("--no-skip", no_skip, "execute every wait instead of skipping ahead");
    }
    int run() {
        if (app->count("--test-image") == 0) {
            const auto beside = std::filesystem::path(options.firmware).parent_path() / "test-images/image-fault_access.elf";
            options.test_image = std::filesystem::is_regular_file(beside) ? beside.string() : "";
        }
        options.skip = !no_skip;
        return fault_matrix(options, only_cases);
    }
};

// `show`: a raw frame buffer as a PNG and a preview.
struct ShowCommand {
    CLI::App* app = nullptr;
    std::string raw, png;
    bool quiet = false;

    explicit ShowCommand(CLI::App& parent) {
        app = parent.add_subcommand(
            "show", fmt::format("turn a raw frame buffer ({} bytes) into a PNG and a preview", sim::kPictureBytes));
        app->add_option("raw", raw, "the raw frame buffer")->required()->check(CLI::ExistingFile);
        app->add_option("--out-png", png, "write the picture here")->check([](const std::string& name) {
            return name.empty() ? std::string("the file name is empty") : std::string();
        });
        app->add_flag("-q,--quiet", quiet, "no terminal preview");
    }
};

}  // namespace

int main(int argc, char** argv) {
    catch_signals();
    CLI::App app{"tessmere-sim: the Tessmere camera board, simulated"};
    app.formatter(std::make_shared<sim::cli::WrappingFormatter>());  // the subcommands take it too
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tessmere-sim ") + TESSMERE_VERSION + " (" + TESSMERE_COMMIT + ")");
    const sim::cli::RunCommand run(app);
    FaultsCommand faults(app);
    const ShowCommand show_cmd(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return standard_output_checked(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return standard_output_checked(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return standard_output_checked(app.exit(e));
    } catch (const CLI::ParseError& e) {
        std::cerr << "tessmere-sim: " << e.what() << " (see --help)\n";
        return 2;
    }

    try {
        if (show_cmd.app->parsed()) return standard_output_checked(show(show_cmd.raw, show_cmd.png, show_cmd.quiet));
        if (faults.app->parsed()) return standard_output_checked(faults.run());
        sim::RunOptions o = run.options();
        o.color = colour_wanted();
        // With an output on standard output, everything else goes to standard error.
        const bool data_on_stdout = (o.json && *o.json == "-") || (o.vcd && *o.vcd == "-");
        const sim::RunResult r = sim::run(o, data_on_stdout ? std::cerr : std::cout);
        if (!r.failure.empty()) std::cerr << "tessmere-sim: " << r.failure << "\n";
        return standard_output_checked(r.exit_code);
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

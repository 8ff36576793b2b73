// The `tessmere` Python module: the simulated board with the real firmware
// image, for scripts and pytest.
//
//   import tessmere
//   m = tessmere.Machine(scene="pattern:bars")    # build/tessmere.elf, timed camera
//   m.run(frames=1)
//   assert m.frame() == tessmere.expected_frame(tessmere.scene_stream("pattern:bars"))
//
// Everything here is a thin layer over ScriptMachine and the Machine it
// holds; errors in what the caller gave (a file, a fault, a scene) are
// tessmere.InputError (a ValueError), whatever its type or value; settings
// changed after the board has run are tessmere.SettingsError, and a machine
// asked anything while it runs in another thread answers tessmere.BusyError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/numpy.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/common/file_error.h"
#include "sim/elf/elf_image.h"
#include "sim/faults/faults.h"
#include "sim/output/frame_output.h"
#include "sim/python/script_machine.h"
#include "sim/runner/runner.h"
#include "sim/runner/session.h"
#include "sim/scenario/scenario.h"
#include "sim/scene/expected_frame.h"
#include "sim/scene/scene.h"

namespace py = pybind11;
using sim::python::ScriptMachine;

namespace {

// ---- what the caller gave ----
//
// Every argument is taken as a Python object and converted here, so that a
// wrong type or a number out of range is an InputError naming the
// argument, never pybind11's TypeError or cast error.

[[noreturn]] void bad_argument(const std::string& what, const py::handle& v, const std::string& wanted) {
    // The exception is std::invalid_argument because the translator in define_errors turns that
    // type into InputError. repr() runs Python code, so the interpreter lock must be held.
    throw std::invalid_argument(what + ": " + std::string(py::repr(v)) + " " + wanted);
}

// A whole number from 0 to `max`.
std::uint64_t whole(const py::handle& v, const std::string& what, std::uint64_t max) {
    // Python's bool is a subclass of int and passes PyLong_Check, so True would otherwise count as
    // 1.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) bad_argument(what, v, "is not a whole number");
    const py::int_ n = py::reinterpret_borrow<py::int_>(v);
    const py::int_ top(max);
    // The range is tested on Python's own integers, which have no size limit, before the cast. So
    // -1 or 2**70 gets the range message here, and the cast below cannot overflow.
    if (PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT) == 1 ||
        PyObject_RichCompareBool(n.ptr(), top.ptr(), Py_GT) == 1)
        bad_argument(what, v, "is out of range: 0 to " + std::to_string(max));
    return n.cast<std::uint64_t>();
}
std::uint32_t word(const py::handle& v, const std::string& what) { return std::uint32_t(whole(v, what, 0xFFFFFFFFu)); }

// A str as bytes in the file system's encoding, as os.fsencode gives them:
// a name Python read from a folder that is not UTF-8 ('\udcff') is its bytes
// again; text that cannot be encoded is an InputError, not a cast error.
std::string text(const py::handle& v, const std::string& what) {
    // Returns the encoded bytes with their explicit length, so a NUL inside the text is kept
    // rather than ending it.
    if (!py::isinstance<py::str>(v)) bad_argument(what, v, "is not a str");
    PyObject* encoded = PyUnicode_EncodeFSDefault(v.ptr());
    if (!encoded) {
        // The encoder's Python error must be cleared before bad_argument calls repr(), which may
        // not run with an error pending.
        PyErr_Clear();
        bad_argument(what, v, "cannot be encoded in the file system's encoding");
    }
    std::string bytes(PyBytes_AS_STRING(encoded), std::size_t(PyBytes_GET_SIZE(encoded)));
    // The encoder returned a new reference, which is given up once the bytes are copied out.
    Py_DECREF(encoded);
    return bytes;
}

bool flag(const py::handle& v, const std::string& what) {
    // Takes the two bool objects alone, so 0, 1, None or an empty list is refused instead of being
    // judged by truthiness.
    if (!PyBool_Check(v.ptr())) bad_argument(what, v, "is not True or False");
    return v.ptr() == Py_True;
}

std::vector<std::uint8_t> byte_string(const py::handle& v, const std::string& what) {
    if (!py::isinstance<py::bytes>(v) && !py::isinstance<py::bytearray>(v) && !py::isinstance<py::memoryview>(v))
        bad_argument(what, v, "is not bytes, a bytearray or a memoryview");
    // A memoryview may be strided or not made of single bytes; tobytes() flattens it into one
    // contiguous copy. std::string serves as a plain byte container here, so NUL bytes survive.
    const std::string b = py::isinstance<py::memoryview>(v) ? py::bytes(v.attr("tobytes")()).cast<std::string>()
                                                            : v.cast<std::string>();
    return {b.begin(), b.end()};
}

// A list (or tuple) of `what`s.
std::vector<py::handle> items(const py::handle& v, const std::string& what) {
    // A str is refused although it can be iterated, so one name given in place of a list is not
    // split into letters. The returned handles are borrowed references: the caller's list or tuple
    // must stay alive and unchanged while they are used.
    if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v)) bad_argument(what, v, "is not a list");
    std::vector<py::handle> out;
    for (const auto& item : v) out.push_back(item);
    return out;
}

// A time from Python: seconds as a number, or text with a unit ("10ms").
sim::Ticks ticks_from(const py::handle& value, const char* what) {
    if (py::isinstance<py::str>(value)) return sim::faults::parse_duration(text(value, what));
    // Text has been dealt with above, so what remains must be an int or a float; bool is shut out
    // by name because it would pass as an int.
    if (PyBool_Check(value.ptr()) || (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())))
        bad_argument(what, value, "is not a number of seconds or a time with a unit ('25ms')");
    const double s = value.cast<double>();
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with negative numbers.
    if (!(s >= 0) || !std::isfinite(s) || s * double(sim::kTicksPerSecond) > 1.8e19)
        throw std::invalid_argument(std::string(what) + ": a time must be a non-negative number of seconds");
    // Rounded to the nearest tick, because a decimal fraction is seldom exact in binary and plain
    // truncation could lose a tick. With 600 million ticks per second, 0.025 gives 15,000,000.
    return sim::Ticks(std::llround(s * double(sim::kTicksPerSecond)));
}

// A scene from Python: "pattern:NAME" or a file; a list of those (one per
// frame, in turn); or bytes holding whole frames of the camera stream.
// With the name of each scene frame, as the command line names them (none
// for bytes).
struct SceneFrom {
    // The frames lie back to back in the order they were given, with nothing between them to mark
    // where one ends.
    std::vector<std::uint8_t> stream;
    std::string description;
    std::vector<std::string> names;
};
// Shared by the constructor, the scene property and scene_stream, so all three take the same
// forms. For raw bytes only emptiness is tested here, not whether the length makes whole frames.
SceneFrom scene_from(const py::handle& value) {
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value) || py::isinstance<py::memoryview>(value)) {
        auto stream = byte_string(value, "scene");
        // The board shows its own ramp for no scene at all: bytes given must be frames.
        if (stream.empty())
            throw std::invalid_argument("scene: no bytes (give whole frames of " +
                                        std::to_string(sim::scene::kStreamBytes) + " camera bytes)");
        // Taken before the return statement moves the vector away, after which its size could no
        // longer be relied on.
        const std::string description = std::to_string(stream.size()) + " bytes";
        return {std::move(stream), description, {}};
    }
    SceneFrom s;
    if (py::isinstance<py::str>(value)) {
        s.description = text(value, "scene");
        s.stream = sim::scene::load(s.description, &s.names);
        return s;
    }
    // Each entry is loaded on its own and its bytes are appended, so an entry that holds several
    // frames adds them all in its place. The description joins the specs: two patterns give
    // 'pattern:a, pattern:b'.
    for (const auto& item : items(value, "scene")) {
        const std::string spec = text(item, "scene");
        const auto one = sim::scene::load(spec, &s.names);
        s.stream.insert(s.stream.end(), one.begin(), one.end());
        s.description += (s.description.empty() ? "" : ", ") + spec;
    }
    // The bytes form has its own test above; this one catches [] and (), for which the loop never
    // ran.
    if (s.stream.empty()) throw std::invalid_argument("scene: an empty list of scenes");
    return s;
}

// The Python type decides: a str is looked up as a symbol, a number is the address itself. The
// text '0x100' is therefore a symbol name, not an address. The last argument is the name used in
// error messages.
std::uint32_t address_from(ScriptMachine& sm, const py::handle& where, const char* what = "address") {
    if (py::isinstance<py::str>(where)) return sm.machine().symbol(text(where, what));
    return word(where, what);
}

std::string timing_text(const py::handle& value) {
    if (py::isinstance<py::str>(value)) return ::text(value, "camera_timing");
    if (!py::isinstance<py::dict>(value)) bad_argument("camera_timing", value, "is not a str or a dict");
    // From here on this local hides the function text(), which is why the calls in this function
    // are written with a leading '::'.
    std::string text;
    // Builds the same text a caller could have given directly: {'clocks_per_byte': 2,
    // 'strobe_ticks': 5} becomes 'clocks_per_byte=2,strobe_ticks=5'. Values must be whole 32-bit
    // numbers; field names are not checked at this point, so an unknown one is passed on as it is.
    for (const auto& [k, v] : value.cast<py::dict>()) {
        const std::string name = ::text(k, "camera_timing field");
        if (!text.empty()) text += ',';
        text.append(name).append("=").append(std::to_string(word(v, "camera_timing " + name)));
    }
    return text;
}

// Compares with bound_name(), which the timing property also returns, so a value read from that
// property can be assigned back.
sim::core::Bound bound_from(const std::string& name) {
    for (auto b : {sim::core::Bound::Best, sim::core::Bound::Typical, sim::core::Bound::Worst})
        if (name == sim::core::bound_name(b)) return b;
    throw std::invalid_argument("timing '" + name + "': best, typical or worst");
}

// Checks the spelling only. Whether this build can run the translator is a separate question,
// answered for scripts by the module's ENGINES tuple.
sim::Cpu::Engine engine_from(const std::string& name) {
    if (name == "interp") return sim::Cpu::Engine::Interp;
    if (name == "jit") return sim::Cpu::Engine::Jit;
    throw std::invalid_argument("engine '" + name + "': interp or jit");
}

// None: the timing bound's own wait.
std::optional<unsigned> wait_from(const py::handle& wait) {
    // The empty optional means different things to the two callers: the constructor then leaves
    // the wait untouched, while the property setter passes it on to return to the bound's own
    // wait.
    if (wait.is_none()) return std::nullopt;
    return unsigned(whole(wait, "peripheral_wait", sim::core::kMaxPeripheralWait));
}

sim::camera::Mode mode_from(const std::string& name) {
    if (name == "timed") return sim::camera::Mode::Timed;
    if (name == "lockstep") return sim::camera::Mode::Lockstep;
    throw std::invalid_argument("mode '" + name + "': timed or lockstep");
}

// Registers by gdb's names.
struct RegisterName {
    const char* name;
    int core;                      // 0..15, or -1 for a special register
    sim::SpecialReg special;
};
// The first sixteen rows must stay in the order of their core numbers, because register_named uses
// a number from Python directly as an index: 13 has to land on sp. Rows after them can be reached
// by name alone.
constexpr RegisterName kRegisters[] = {
    {"r0", 0, {}}, {"r1", 1, {}}, {"r2", 2, {}}, {"r3", 3, {}}, {"r4", 4, {}}, {"r5", 5, {}},
    {"r6", 6, {}}, {"r7", 7, {}}, {"r8", 8, {}}, {"r9", 9, {}}, {"r10", 10, {}}, {"r11", 11, {}},
    {"r12", 12, {}}, {"sp", 13, {}}, {"lr", 14, {}}, {"pc", 15, {}},
    {"xpsr", -1, sim::SpecialReg::XPSR}, {"msp", -1, sim::SpecialReg::MSP}, {"psp", -1, sim::SpecialReg::PSP},
    {"primask", -1, sim::SpecialReg::PRIMASK}, {"basepri", -1, sim::SpecialReg::BASEPRI},
    {"faultmask", -1, sim::SpecialReg::FAULTMASK}, {"control", -1, sim::SpecialReg::CONTROL},
};

// Returns a reference into the constant table, so it stays valid for the life of the module and
// callers may hold it freely.
const RegisterName& register_named(const py::handle& which) {
    if (!py::isinstance<py::str>(which)) {
        if (!PyLong_Check(which.ptr()) || PyBool_Check(which.ptr())) bad_argument("register", which, "is not a name or a number");
        // Compared as Python integers before the cast to int, so a huge number gets the range
        // message rather than a cast error.
        if (PyObject_RichCompareBool(which.ptr(), py::int_(0).ptr(), Py_LT) == 1 ||
            PyObject_RichCompareBool(which.ptr(), py::int_(15).ptr(), Py_GT) == 1)
            throw std::invalid_argument("register " + std::string(py::repr(which)) + ": 0..15");
        return kRegisters[which.cast<int>()];
    }
    const std::string name = text(which, "register");
    // An exact match with the table's lower-case spelling: 'R0' and 'r13' are both refused, though
    // 13 as a number is sp.
    for (const auto& r : kRegisters)
        if (name == r.name) return r;
    throw std::invalid_argument("register '" + name + "': r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, "
                                "faultmask or control");
}

std::uint32_t read_register(sim::Cpu& cpu, const RegisterName& r) {
    return r.core >= 0 ? cpu.reg(unsigned(r.core)) : cpu.special(r.special);
}

// A pin's level now: a wire of the board (a pin of its pin table) as it
// is outside the chip, any other pin as its pad.
bool pin_level(sim::Machine& m, const std::string& name) {
    if (const auto p = sim::pin_named(name)) return m.board().pin_level(*p, m.clock().now());
    // The length is tested first, since the later tests index the name. The last one shifts the
    // port's pin mask: 'PE3' passes the letter and digit tests but is refused because bit 3 of
    // port E's mask is not set.
    if (name.size() != 3 || name[0] != 'P' || name[1] < 'A' || name[1] > 'E' || name[2] < '0' || name[2] > '7' ||
        !(sim::periph::GpioPort::pins_of(name[1]) >> (name[2] - '0') & 1))
        throw std::invalid_argument("pin '" + name + "': a pin of the LM3S811, PA0-PA5, PB0-PB7, PC0-PC7, "
                                    "PD0-PD7 or PE0-PE1");
    return m.board().gpio(name[1]).pad_level(unsigned(name[2] - '0'), m.clock().now());
}

// Machine.pin's help: "the board's wires (PB0, PB2/SCL, PB3/SDA,
// PA2-PA4, PD0-PD7) ...", from the pin table.
const std::string& pin_doc() {
    // Built on the first call and kept, so the returned reference, and the c_str() that
    // define_state takes from it, stay valid.
    static const std::string doc = [] {
        using sim::BoardPin, sim::PinGroup;
        std::string wires;
        // The order of the groups here is the order in which the wires appear in the help text.
        for (PinGroup g : {PinGroup::CameraClock, PinGroup::I2c, PinGroup::CameraStrobes, PinGroup::CameraData}) {
            const std::vector<BoardPin> pins = sim::pins_in(g);
            if (g == PinGroup::I2c) {
                // For this group the signal's name follows each pin after a slash; the other
                // groups are listed by pin_list_text without signals.
                for (BoardPin p : pins) wires += std::string(wires.empty() ? "" : ", ") + sim::pin_name(p) + "/" + sim::pin_row(p).signal;
            } else {
                wires += (wires.empty() ? "" : ", ") + sim::pin_list_text(pins);
            }
        }
        return "a pin's level now: the board's wires (" + wires +
               ") as they are outside the chip, other pins as their pads";
    }();
    return doc;
}

// Writes the bytes as they went over the wire. A write to address 0x21 with one data byte 0x12,
// both acknowledged, reads 'START 42 12 STOP'; had the address been refused, it would read 'START
// 42(nak)' and so on.
std::string transfer_text(const sim::signal::I2cTransfer& t) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = "START";
    auto byte = [&](std::uint8_t b, bool ack) {
        s.append(1, ' ').append(1, hex[b >> 4]).append(1, hex[b & 15]);
        if (!ack) s.append("(nak)");
    };
    // The first byte on the bus is the 7-bit address shifted up by one, with the direction in bit
    // 0: 0x21 becomes 0x42 for a write and 0x43 for a read.
    byte(std::uint8_t(t.address << 1 | (t.read ? 1 : 0)), t.address_ack);
    // A data byte without a recorded acknowledge, because the ack list is shorter, is shown as not
    // acknowledged instead of being read past the list's end.
    for (std::size_t i = 0; i < t.data.size(); ++i) byte(t.data[i], i < t.ack.size() && t.ack[i]);
    if (t.stop) s.append(" STOP");
    return s;
}

constexpr std::uint32_t kMaxRead = 64 * 1024;

// Makes a copy, so temporaries can be passed and a later run does not alter bytes a script already
// holds.
py::bytes as_bytes(const std::vector<std::uint8_t>& v) { return py::bytes(reinterpret_cast<const char*>(v.data()), v.size()); }

std::string default_firmware() {
    // An environment variable that is set but empty counts as unset. It is read anew on each call,
    // so a change takes effect for the next machine made without a firmware argument, while the
    // FIRMWARE attribute keeps its value from import.
    if (const char* env = std::getenv("TESSMERE_FIRMWARE"); env && *env) return env;
    return std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";
}

// Machine.run's and Machine.call's wait for their run: the board runs without the interpreter
// lock, so that other threads go on; every few milliseconds of wall time
// it takes the lock back for a moment to run Python's signal handlers,
// so that Ctrl-C raises KeyboardInterrupt (in the main thread) within
// about that. An exception from a handler ends the run and is raised.
template <class Run>
auto run_released(Run run) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSignalLook = std::chrono::milliseconds(5);
    // An empty C++ type carries the event out through the run, since the Python error itself waits
    // in this thread's state and may only be fetched with the interpreter lock held.
    struct Raised {};  // a handler raised: the Python error is set in this thread
    auto last = Clock::now();
    const auto look = [&] {
        const auto now = Clock::now();
        // The run may call this very often; comparing two clock readings is cheap, while taking
        // the interpreter lock could mean waiting for another thread.
        if (now - last < kSignalLook) return;
        last = now;
        // Released again when this scope ends, including by the throw below. The outer release
        // then takes the lock back during unwinding, so the handler at the end runs with it held.
        py::gil_scoped_acquire python;
        if (PyErr_CheckSignals() != 0) throw Raised{};
    };
    try {
        py::gil_scoped_release free_python;
        // The result is built while the lock is still released, so the callable must neither touch
        // Python objects nor return one.
        return run(look);
    } catch (const Raised&) {
        // Picks up the error the signal handler left pending and throws it on as a C++ exception.
        // Exceptions of the run itself pass through untouched.
        throw py::error_already_set();
    }
}

// run_scenario's signal handlers: installed while any scenario runs (in
// any thread), and Python's put back when the last one ends, so that
// runs at once in two threads neither keep ours for ever nor drop Python's.
class ScenarioSignals {
public:
    ScenarioSignals() {
        std::lock_guard<std::mutex> hold(mutex());
        State& s = state();
        // Counted even when returning early, so the destructor stays in balance. Only the first
        // run saves the old handlers; a second save would store our own as if they were Python's.
        if (s.runs++ > 0) return;
        struct sigaction stop {};
        // A lambda without captures, because sigaction needs a plain function pointer. It runs in
        // signal context, so it does no more than pass the signal number on.
        stop.sa_handler = [](int signal) { sim::interrupt_session(signal); };
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, &s.old_int);
        sigaction(SIGTERM, &stop, &s.old_term);
    }
    ~ScenarioSignals() {
        std::lock_guard<std::mutex> hold(mutex());
        State& s = state();
        // With two runs overlapping the count goes 1, 2, 1, 0, and the handlers are put back at
        // the last step whichever run ends first.
        if (--s.runs > 0) return;
        sigaction(SIGINT, &s.old_int, nullptr);
        sigaction(SIGTERM, &s.old_term, nullptr);
    }
    ScenarioSignals(const ScenarioSignals&) = delete;
    ScenarioSignals& operator=(const ScenarioSignals&) = delete;

private:
    struct State {
        // Changed under the mutex alone. The saved actions below are meaningful while this is
        // above zero.
        int runs = 0;
        struct sigaction old_int {}, old_term {};
    };
    // Function-local statics are created on first use, and C++ makes that creation safe between
    // threads, so there is no initialisation order to care about.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static State& state() {
        static State s;
        return s;
    }
};

// A whole run as `tessmere-sim run ELF --scenario FILE` makes it, with
// SIGINT and SIGTERM stopping it as they stop the command line's (Python's
// own handlers would only run once it is over); its summary as a dict.
py::object run_scenario(const py::object& path, const py::object& firmware) {
    sim::RunOptions o;
    // Both arguments are converted before the block below, because text() works on Python objects
    // and needs the interpreter lock.
    const std::string elf = text(firmware, "firmware");
    o.firmware = elf.empty() ? default_firmware() : elf;
    o.quiet = true;
    sim::scenario::apply(text(path, "scenario"), o);
    // Takes the text the run writes and is then dropped; the caller gets the summary alone.
    std::ostringstream out;
    sim::RunResult r;
    {
        // Declared before the lock is released, so it is destroyed after the lock is held again:
        // our handlers cover the whole time in which Python's could not act.
        ScenarioSignals signals;
        py::gil_scoped_release free_python;  // the run touches nothing of Python's
        r = sim::run(o, out);
    }
    // Python's own handler did not see the signal while ours was installed, so the
    // KeyboardInterrupt it would have raised is raised by hand.
    if (r.stop_reason == "interrupted") {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    // Going through JSON text turns the summary into ordinary Python dicts, lists and numbers
    // without a converter for the C++ type.
    return py::module_::import("json").attr("loads")(r.summary.dump());
}

// An error's message as Python text: bytes of a name that are not UTF-8
// written \xhh, as the run summary writes them (a str made strictly would
// fail and hide the error behind a UnicodeDecodeError).
void raise(const py::handle& type, const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, Py_ssize_t(std::strlen(message)), "backslashreplace");
    if (!text) return;  // the decode's own error stands
    // PyErr_SetObject takes its own reference to the text, so ours is dropped afterwards.
    PyErr_SetObject(type.ptr(), text);
    Py_DECREF(text);
}

void define_errors(py::module_& mod) {
    // The three exception objects are static because the translator below is a lambda without
    // captures and must still reach them on every later call.
    static py::exception<std::invalid_argument> input_error(mod, "InputError", PyExc_ValueError);
    static py::exception<sim::python::SettingsError> settings_error(mod, "SettingsError", PyExc_RuntimeError);
    static py::exception<sim::python::BusyError> busy_error(mod, "BusyError", PyExc_RuntimeError);
    // Maps the C++ types listed here to the module's exceptions. Anything else leaves the try
    // block again and goes to pybind11's other translators, which make a std::runtime_error a
    // RuntimeError and a std::out_of_range an IndexError. A type missing here is therefore not an
    // InputError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sim::FileError& e) {
            raise(input_error, e.what());
        } catch (const sim::InputError& e) {
            raise(input_error, e.what());
        } catch (const std::invalid_argument& e) {
            raise(input_error, e.what());
        } catch (const sim::python::SettingsError& e) {
            raise(settings_error, e.what());
        } catch (const sim::python::BusyError& e) {
            raise(busy_error, e.what());
        }
    });
}

// A name from the board (a file, a symbol) as Python gives file names:
// bytes that are not UTF-8 as surrogates, as os.fsdecode makes them, so
// that a name read from a folder compares equal and nothing fails to decode.
py::str name_str(const std::string& name) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(name.data(), Py_ssize_t(name.size()));
    if (!s) throw py::error_already_set();
    // The decoder returned a new reference, so it is taken over rather than counted a second time.
    return py::reinterpret_steal<py::str>(s);
}

// None of these classes is given a constructor, so scripts receive records from a machine but
// cannot make them, and their fields are read-only. Times held as ticks are handed out in seconds.
void define_records(py::module_& mod) {
    py::class_<sim::python::Stop>(mod, "Stop", "Where and why a run stopped.")
        .def_readonly("reason", &sim::python::Stop::reason,
                      "'frames', 'symbol', 'time', 'cycles', 'timeout', or how the core stopped by itself: "
                      "'settled', 'lockup', 'exited', 'bkpt-instruction', 'reset-requested', ... "
                      "(as the run summary's stop_reason spells them)")
        .def_property_readonly("detail", [](const sim::python::Stop& s) { return name_str(s.detail); })
        .def_readonly("pc", &sim::python::Stop::pc)
        .def_property_readonly("function", [](const sim::python::Stop& s) { return name_str(s.function); },
                               "the function the pc lies in, or ''")
        .def("__repr__", [](const sim::python::Stop& s) {
            return name_str("<Stop " + s.reason + " at " + s.function + " (" + s.detail + ")>");
        });

    using sim::signal::I2cTransfer;
    // The data property converts to bytes on access; bound directly, the vector would arrive in
    // Python as a list of integers.
    py::class_<I2cTransfer>(mod, "I2cTransfer", "One transfer on the I2C bus, START to STOP.")
        .def_readonly("address", &I2cTransfer::address, "7-bit address")
        .def_readonly("read", &I2cTransfer::read)
        .def_readonly("address_ack", &I2cTransfer::address_ack)
        .def_property_readonly("data", [](const I2cTransfer& t) { return as_bytes(t.data); })
        .def_readonly("ack", &I2cTransfer::ack, "per data byte: acknowledged")
        .def_readonly("stop", &I2cTransfer::stop)
        .def_property_readonly("start", [](const I2cTransfer& t) { return sim::ticks_to_seconds(t.start); },
                               "seconds from reset")
        .def_property_readonly("end", [](const I2cTransfer& t) { return sim::ticks_to_seconds(t.end); })
        .def("__repr__", [](const I2cTransfer& t) { return std::string("<I2cTransfer ").append(transfer_text(t)).append(">"); });

    using sim::camera::RegisterWrite;
    py::class_<RegisterWrite>(mod, "RegisterWrite", "A write to a camera register through its control port.")
        .def_readonly("register", &RegisterWrite::reg)
        .def_readonly("value", &RegisterWrite::value)
        .def_property_readonly("time", [](const RegisterWrite& w) { return sim::ticks_to_seconds(w.time); });

    using sim::camera::FrameFidelity;
    py::class_<FrameFidelity>(mod, "FrameFidelity", "How one camera frame was sampled.")
        .def_readonly("frame", &FrameFidelity::frame)
        .def_readonly("scene", &FrameFidelity::scene, "the scene frame it showed (0: the first of the sequence)")
        .def_property_readonly(
            "scene_name",
            [](const FrameFidelity& f) -> py::object {
                // The lambda spells out py::object as its return type because the two branches
                // return different Python types.
                if (f.scene_name.empty()) return py::none();
                return name_str(f.scene_name);
            },
            "that scene's name: the pattern or file, 'FILE#k' for frame k of a raw stream (None for bytes given)")
        .def_readonly("complete", &FrameFidelity::complete)
        .def_readonly("reads", &FrameFidelity::reads)
        .def_readonly("once", &FrameFidelity::once)
        .def_readonly("multiple", &FrameFidelity::multiple)
        .def_readonly("missed", &FrameFidelity::missed)
        .def_readonly("mismatches", &FrameFidelity::mismatches);
    using sim::camera::Fidelity;
    py::class_<Fidelity>(mod, "Fidelity", "How the firmware sampled the camera's bytes: each once is exact.")
        .def_readonly("frames", &Fidelity::frames)
        .def_readonly("once", &Fidelity::once)
        .def_readonly("multiple", &Fidelity::multiple)
        .def_readonly("missed", &Fidelity::missed)
        .def_readonly("mismatches", &Fidelity::mismatches)
        .def_readonly("stray_reads", &Fidelity::stray_reads)
        .def_property_readonly("exact", &Fidelity::exact);
}

using MachineClass = py::class_<ScriptMachine>;

// Runs each argument through the same converters and setters as the properties. A bad argument
// throws midway and the unique_ptr then destroys the half-configured machine. The order of the
// statements also decides which error is reported when several arguments are wrong.
std::unique_ptr<ScriptMachine> make_machine(const py::object& firmware, const py::object& scene, const py::object& mode,
                                            const py::object& timing, const py::object& peripheral_wait,
                                            const py::object& faults, const py::object& camera_timing,
                                            const py::object& camera, const py::object& skip, const py::object& engine) {
    const std::string elf = text(firmware, "firmware");
    auto sm = std::make_unique<ScriptMachine>(elf.empty() ? default_firmware() : elf, flag(skip, "skip"));
    if (!scene.is_none()) {
        auto s = scene_from(scene);
        sm->set_scene(s.stream, s.description, s.names);
    }
    sm->set_mode(mode_from(text(mode, "mode")));
    sm->set_timing(bound_from(text(timing, "timing")));
    // Called only for a given number; None leaves the wait to the timing bound set just before.
    if (const auto wait = wait_from(peripheral_wait)) sm->set_peripheral_wait(*wait);
    for (const auto& f : items(faults, "faults")) sm->add_fault(text(f, "fault"));
    if (!camera_timing.is_none()) sm->set_camera_timing(timing_text(camera_timing));
    // A camera is present unless taken away, so True needs no call.
    if (!flag(camera, "camera")) sm->set_camera_present(false);
    sm->set_engine(engine_from(text(engine, "engine")));
    return sm;
}

void define_settings(MachineClass& c) {
    // The arguments arrive as plain Python objects, which keeps pybind11 from rejecting a wrong
    // type with its own TypeError. The default values are created once at import and shared by all
    // calls, so make_machine must not alter the default faults list.
    c.def(py::init(&make_machine), py::arg("firmware") = "", py::kw_only(), py::arg("scene") = py::none(),
          py::arg("mode") = "timed", py::arg("timing") = "typical", py::arg("peripheral_wait") = py::none(),
          py::arg("faults") = py::list(), py::arg("camera_timing") = py::none(), py::arg("camera") = true,
          py::arg("skip") = true, py::arg("engine") = sim::Cpu::kDefaultEngine == sim::Cpu::Engine::Jit ? "jit" : "interp",
          "firmware: the ELF (default tessmere.FIRMWARE); scene: 'pattern:NAME', a picture or raw stream "
          "file, a list of those (one per frame read, the first to the first capture), or bytes of whole frames; mode: 'timed' or 'lockstep'; "
          "timing: 'best', 'typical' or 'worst', the end of the core's cycle ranges taken; "
          "peripheral_wait: wait cycles of each peripheral transfer, 0 to 8, under any timing (None: 0, or 1 "
          "under 'worst'; the model's assumption); "
          "faults: descriptions as for --fault; camera_timing: 'clocks_per_byte=2,...' or a dict; "
          "camera=False: no camera on the board; skip=False: execute every wait; engine: 'interp' (the "
          "interpreter) or 'jit' (the translator, the default on x86-64 hosts: the same cycles and results).");
    c.def("__repr__", [](ScriptMachine& sm) {
        return "<tessmere.Machine " + sm.machine().image().file + ", scene " + sm.scene_description() + ", " +
               sim::camera::mode_name(sm.board_config().camera_mode) + ", " + std::to_string(sm.frames()) +
               " frames, " + std::to_string(sm.machine().sim_time_s()) + " s>";
    });
    // The setter goes through scene_from like the constructor, so assigning a list, a name or
    // bytes works alike. None is refused here, while the constructor takes it to mean that no
    // scene was given.
    c.def_property(
        "scene", [](const ScriptMachine& sm) { return sm.scene_description(); },
        [](ScriptMachine& sm, const py::object& scene) {
            auto s = scene_from(scene);
            sm.set_scene(s.stream, s.description, s.names);
        },
        "what the camera sees (see the constructor)");
    c.def_property(
        "mode", [](const ScriptMachine& sm) { return std::string(sim::camera::mode_name(sm.board_config().camera_mode)); },
        [](ScriptMachine& sm, const py::object& mode) { sm.set_mode(mode_from(text(mode, "mode"))); });
    c.def_property(
        "timing", [](const ScriptMachine& sm) { return std::string(sim::core::bound_name(sm.timing())); },
        [](ScriptMachine& sm, const py::object& b) { sm.set_timing(bound_from(text(b, "timing"))); },
        "'best', 'typical' or 'worst': which end of the core's cycle ranges the run takes");
    c.def_property(
        "peripheral_wait", &ScriptMachine::peripheral_wait,
        [](ScriptMachine& sm, const py::object& wait) { sm.set_peripheral_wait(wait_from(wait)); },
        "wait cycles of each peripheral transfer in use; set 0 to 8, or None for the timing bound's own "
        "(0, or 1 under 'worst')");
    c.def_property(
        "engine", [](const ScriptMachine& sm) { return std::string(sm.engine() == sim::Cpu::Engine::Jit ? "jit" : "interp"); },
        [](ScriptMachine& sm, const py::object& e) { sm.set_engine(engine_from(text(e, "engine"))); },
        "'interp' or 'jit': what runs the instructions (the same cycles and results either way)");
    c.def_property_readonly("faults", &ScriptMachine::faults);
    c.def("add_fault", [](ScriptMachine& sm, const py::object& d) { sm.add_fault(text(d, "fault")); },
          py::arg("description"), "inject a fault, as --fault names it (e.g. 'line-ready=low@1:10,until=50ms')");
    c.def("clear_faults", &ScriptMachine::clear_faults);
    // The getter builds a new dict each time, so changing an entry does nothing to the machine
    // until the dict is assigned back. A dict with some of the fields passes on just those.
    c.def_property(
        "camera_timing",
        [](const ScriptMachine& sm) {
            const auto& t = sm.board_config().timing;
            py::dict d;
            d["clocks_per_byte"] = t.clocks_per_byte;
            d["strobe_half_clocks"] = t.strobe_half_clocks;
            d["strobe_ticks"] = t.strobe_ticks;
            d["line_blank_clocks"] = t.line_blank_clocks;
            d["frame_blank_clocks"] = t.frame_blank_clocks;
            d["frame_start_clocks"] = t.frame_start_clocks;
            return d;
        },
        [](ScriptMachine& sm, const py::object& t) { sm.set_camera_timing(timing_text(t)); },
        "the camera's timing in camera clocks; set from 'name=value,...' or a dict of some fields");
}

void define_running(MachineClass& c) {
    c.def("reset", &ScriptMachine::reset, "power-on reset with the current settings");
    c.def("boot", &ScriptMachine::boot, "reset, then run the start-up code to main; False if main was not reached");
    c.def(
        "run",
        [](ScriptMachine& sm, const py::object& frames, const py::object& symbol, const py::object& time,
           const py::object& cycles, const py::object& timeout) {
            // Every argument is converted here, while the interpreter lock is still held; the run
            // itself works on the plain C++ target. Targets given as None are left as RunTarget
            // initialises them.
            sim::python::RunTarget t;
            if (!frames.is_none()) t.frames = unsigned(whole(frames, "frames", 0xFFFFFFFFu));
            if (!symbol.is_none()) t.address = address_from(sm, symbol, "symbol");
            if (!time.is_none()) t.time = ticks_from(time, "time");
            if (!cycles.is_none()) t.cycles = whole(cycles, "cycles", ~std::uint64_t(0));
            // The default of 10.0 passes through ticks_from like a caller's value and becomes
            // 6,000,000,000 ticks; None becomes kNever.
            t.timeout = timeout.is_none() ? sim::kNever : ticks_from(timeout, "timeout");
            return run_released([&](const std::function<void()>& look) { return sm.run(t, look); });
        },
        py::kw_only(), py::arg("frames") = py::none(), py::arg("symbol") = py::none(), py::arg("time") = py::none(),
        py::arg("cycles") = py::none(), py::arg("timeout") = 10.0,
        "Run until the first of: `frames` more frames captured, `symbol` (a name or an address) about to "
        "run, simulated `time` (seconds from reset, or '25ms') reached, `cycles` more cycles run. With no "
        "target, until the core stops by itself (the firmware settles, locks up, exits). `timeout` bounds "
        "the simulated time of the run (default 10 s; None: no bound). Returns a Stop. Other threads run "
        "meanwhile (the machine itself answers only BusyError until the run ends); Ctrl-C interrupts.");
    c.def("step", &ScriptMachine::step, "execute one instruction");
    c.def(
        "call",
        [](ScriptMachine& sm, const py::object& function, const py::object& args, const py::object& max_cycles) {
            const std::string name = text(function, "function");
            std::vector<std::uint32_t> values;
            // Copied into C++ integers before the lock is released, so the call does not depend on
            // the Python list, which another thread could change meanwhile.
            for (const auto& a : items(args, "args")) values.push_back(word(a, "argument"));
            const std::uint64_t most = whole(max_cycles, "max_cycles", ~std::uint64_t(0));
            const auto r = run_released([&](const std::function<void()>& look) { return sm.call(name, values, most, look); });
            // The arguments were acceptable but the function did not come back, so this is a
            // std::runtime_error, a RuntimeError in Python, rather than an InputError. The core's
            // last stop message says what halted it.
            if (!r.returned())
                throw std::runtime_error("call " + name + ": did not return (" + sim::to_string(r.reason) + ": " +
                                         sm.machine().cpu().last_stop().message + ")");
            return r.r0;
        },
        py::arg("function"), py::arg("args") = py::list(), py::arg("max_cycles") = 2'000'000'000,
        "call a function of the image with up to four arguments; returns r0. Other threads run meanwhile, "
        "as during run(); Ctrl-C interrupts.");
    c.def_property_readonly("frames", &ScriptMachine::frames, "frames captured since reset");
    c.def_property_readonly("time", [](ScriptMachine& sm) { return sm.machine().sim_time_s(); },
                            "simulated seconds since reset");
    c.def_property_readonly("cycles", [](ScriptMachine& sm) { return sm.machine().clock().cycles; });
    c.def_property_readonly("instructions", [](ScriptMachine& sm) { return sm.machine().cpu().instructions(); });
}

// Memory as a debugger reads and writes it: a range that does not lie
// whole in the board's memory is refused before anything is read or written.
void define_memory(MachineClass& c) {
    c.def(
        "read",
        [](ScriptMachine& sm, const py::object& where, const py::object& length) {
            // The board's largest memory is its 64 KB of flash; a longer read
            // cannot succeed and would only allocate its length first.
            const std::uint64_t n = whole(length, "length", ~std::uint64_t(0));
            // A length of exactly 65,536 still passes. The test also makes the narrowing of n to
            // 32 bits below lossless.
            if (n > kMaxRead)
                throw std::invalid_argument("read: " + std::to_string(n) + " bytes, at most " +
                                            std::to_string(kMaxRead) + " at a time");
            const std::uint32_t addr = address_from(sm, where);
            // Left alone, std::out_of_range would reach Python as an IndexError; it is rethrown as
            // an input error that names the range. Other exceptions are let through.
            try {
                return as_bytes(sm.machine().read_memory(addr, std::uint32_t(n)));
            } catch (const std::out_of_range&) {
                throw std::invalid_argument(fmt::format("read: {} bytes at 0x{:08X} reach past the board's memory "
                                                        "or into a peripheral whose clock is off", n, addr));
            }
        },
        py::arg("address"), py::arg("length"), "memory as the debugger sees it; the address may be a symbol");
    // Has the same translation of an out-of-range address as read, but returns the word as an
    // integer, so scripts need not assemble bytes.
    c.def("read_u32", [](ScriptMachine& sm, const py::object& where) {
        const std::uint32_t addr = address_from(sm, where);
        try {
            return sm.machine().read_word(addr);
        } catch (const std::out_of_range&) {
            throw std::invalid_argument(fmt::format("read_u32: 0x{:08X} is not in the board's memory, or its "
                                                        "peripheral's clock is off", addr));
        }
    }, py::arg("address"));
    c.def(
        "write",
        [](ScriptMachine& sm, const py::object& where, const py::object& data) {
            const std::vector<std::uint8_t> bytes = byte_string(data, "data");
            const std::uint32_t addr = address_from(sm, where);
            // Placed after both conversions, so a bad argument throws before the machine is told
            // of a change, and before the write, so the machine is told even if the write is then
            // refused.
            sm.touched();
            try {
                sm.machine().write_memory(addr, bytes);
            } catch (const std::out_of_range&) {
                throw std::invalid_argument(fmt::format("write: {} bytes at 0x{:08X} reach past the board's memory "
                                                        "or into a peripheral whose clock is off; nothing was written", bytes.size(), addr));
            }
        },
        py::arg("address"), py::arg("data"),
        "write memory as a debugger does (flash too); all of it, or nothing when it does not fit");
}

void define_state(MachineClass& c) {
    c.def("reg", [](ScriptMachine& sm, const py::object& which) { return read_register(sm.machine().cpu(), register_named(which)); },
          py::arg("name"), "a register by name ('r0', 'sp', 'pc', 'primask', ...) or number");
    c.def(
        "set_reg",
        [](ScriptMachine& sm, const py::object& which, const py::object& value) {
            const RegisterName& r = register_named(which);
            // Name and value are both checked before anything is marked or set, so a failed call
            // leaves the registers as they were.
            const std::uint32_t v = word(value, "value");
            sm.touched();
            if (r.core >= 0) sm.machine().cpu().set_reg(unsigned(r.core), v);
            else sm.machine().cpu().set_special(r.special, v);
        },
        py::arg("name"), py::arg("value"));
    // The dict follows the order of the register table, r0 to r12 first and the special registers
    // last, and is a snapshot: changing it does not set a register.
    c.def("registers",
          [](ScriptMachine& sm) {
              py::dict d;
              for (const auto& r : kRegisters) d[r.name] = read_register(sm.machine().cpu(), r);
              return d;
          },
          "every register by name");
    c.def_property_readonly("pc", [](ScriptMachine& sm) { return sm.machine().cpu().pc(); });
    c.def_property_readonly("primask", [](ScriptMachine& sm) { return sm.machine().cpu().primask(); });
    c.def("function_at", [](ScriptMachine& sm, const py::object& pc) { return sm.machine().image().function_at(word(pc, "pc")); },
          py::arg("pc"), "the function of the image that holds an address, or ''");
    c.def("symbol", [](ScriptMachine& sm, const py::object& name) { return sm.machine().symbol(text(name, "symbol")); },
          py::arg("name"), "the address of a symbol of the image");
    c.def("pin", [](ScriptMachine& sm, const py::object& name) { return pin_level(sm.machine(), text(name, "pin")); },
          py::arg("name"),
          pin_doc().c_str());
    c.def("i2c_log", [](ScriptMachine& sm) { return sm.machine().board().i2c_transfers(); }, "every I2C transfer so far");
    c.def("camera_registers", [](ScriptMachine& sm) { return sm.machine().board().camera_register_writes(); },
          "the writes to the camera's registers so far");
    c.def("fidelity", [](ScriptMachine& sm) { return sm.machine().board().fidelity(); });
    c.def_property_readonly("stack_high_water", [](ScriptMachine& sm) { return sm.machine().stack_high_water(); },
                            "deepest stack use so far, in bytes");
}

void define_frames(MachineClass& c) {
    // The bytes are a copy of the buffer at this moment. 128 x 94 pixels at two per byte make the
    // 6016.
    c.def("frame", [](ScriptMachine& sm) { return as_bytes(sm.machine().frame_buffer()); },
          "Camera_Picture: 6016 bytes, two 4-bit gray pixels per byte, the left one in the high nibble");
    c.def(
        "save_frame",
        [](ScriptMachine& sm, const py::object& path) {
            // The path is converted like other names, to bytes in the file system's encoding, so a
            // name that is not UTF-8 can still be written.
            sim::output::write_frame(text(path, "path"), sm.machine().frame_buffer());
        },
        py::arg("path"), "write the frame as .png, .pgm or .raw (whole or not at all)");
    c.def(
        "frame_array",
        [](ScriptMachine& sm) {
            try {
                // Imported before any array is made, so that a missing NumPy gives this message
                // instead of a failure from inside pybind11. Any error while importing it is
                // reported the same way.
                py::module_::import("numpy");
            } catch (py::error_already_set&) {
                throw py::import_error("frame_array() needs NumPy (Debian: python3-numpy); frame() gives the bytes");
            }
            // Held as a copy for the whole loop, so all pixels come from one state of the buffer.
            const auto frame = sm.machine().frame_buffer();
            // Rows come first, as NumPy expects for images: the shape is (94, 128) and a pixel is
            // a[y, x], while frame_level takes x before y.
            py::array_t<std::uint8_t> a({sim::kPictureHeight, sim::kPictureWidth});
            // The number of dimensions is checked once here; the accesses below are not
            // bounds-checked, so the loops must stay within the shape given above.
            auto v = a.mutable_unchecked<2>();
            for (int y = 0; y < sim::kPictureHeight; ++y)
                for (int x = 0; x < sim::kPictureWidth; ++x) v(y, x) = std::uint8_t(sim::output::frame_level(frame, x, y));
            return a;
        },
        "the frame as a NumPy array of 94 rows x 128 gray levels (0..15)");
}

void define_functions(py::module_& mod) {
    // The temporary scene lives until as_bytes has copied its stream. No machine is needed, so a
    // test can compute what it expects before it builds a board.
    mod.def("scene_stream", [](const py::object& scene) { return as_bytes(scene_from(scene).stream); },
            py::arg("scene"), "the camera bytes of a scene (as Machine's scene= takes it)");
    mod.def(
        "expected_frame",
        [](const py::object& stream) {
            // Takes the same byte types as a raw scene, so the result of scene_stream can be
            // passed straight in.
            const auto b = byte_string(stream, "stream");
            const auto f = sim::scene::expected_frame(b);
            return py::bytes(reinterpret_cast<const char*>(f.data()), f.size());
        },
        py::arg("stream"),
        "the frame buffer the firmware makes from one frame of camera bytes when it takes each byte once");
    mod.def("patterns", &sim::scene::pattern_names, "the built-in patterns ('pattern:NAME')");
    // An empty firmware argument is resolved when the function is called, not at import, by the
    // same rule as for Machine.
    mod.def("run_scenario", &run_scenario, py::arg("scenario"), py::arg("firmware") = "",
            "run a scenario file as tessmere-sim run --scenario does (its outputs relative to the working folder); "
            "returns the run summary as a dict");
}

}  // namespace

PYBIND11_MODULE(_tessmere, mod) {
    mod.doc() =
        "The Tessmere camera board, simulated, running the real firmware image.\n\n"
        "    m = tessmere.Machine(scene='pattern:bars')\n"
        "    m.run(frames=1)\n"
        "    m.frame()          # the 6016 bytes of Camera_Picture\n"
        "    m.frame_array()    # the same as 94 x 128 gray levels (NumPy)\n";
    // Computed once at import, so it shows the default image as the environment stood at that
    // time.
    mod.attr("FIRMWARE") = default_firmware();
    mod.attr("FRAME_BYTES") = sim::kPictureBytes;
    mod.attr("STREAM_BYTES") = sim::scene::kStreamBytes;
    // The engines this build can run the core on (Machine(engine=...)).
    mod.attr("ENGINES") = sim::Cpu::jit_available() ? py::make_tuple("interp", "jit") : py::make_tuple("interp");
    // The order matters for the help texts: pybind11 writes a method's signature when it is
    // defined, so the record classes are registered before the Machine methods that return them.
    define_errors(mod);
    define_records(mod);
    // The class object is created once and handed to each define function by reference, so they
    // all add to the same Python type. Their order among themselves is free.
    MachineClass machine(mod, "Machine",
                         "The board with the firmware loaded, at reset. Settings (scene, mode, faults, camera "
                         "timing, camera) apply while the board is at reset; after a run, reset() first.");
    define_settings(machine);
    define_running(machine);
    define_state(machine);
    define_memory(machine);
    define_frames(machine);
    define_functions(mod);
}

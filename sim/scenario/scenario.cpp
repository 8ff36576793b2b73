#include "sim/scenario/scenario.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "sim/common/bounded_read.h"
#include "sim/faults/faults.h"
#include "sim/scene/scene.h"

namespace sim::scenario {

namespace {

// A scene shown for more frames than this is surely a slip of the finger
// (each frame is 24 KB of scene; all of them together stay within
// scene::kMaxSceneBytes).
constexpr std::int64_t kMaxRepeat = 10'000;

const char* kind(const toml::node& n) {
    switch (n.type()) {
    case toml::node_type::string: return "text";
    case toml::node_type::integer: return "a whole number";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::array: return "a list";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
    }
}

class Reader {
public:
    Reader(std::string path, RunOptions& o) : path_(std::move(path)), o_(o) {
        dir_ = std::filesystem::path(path_).parent_path();
    }

    [[noreturn]] void fail(const toml::source_region& at, const std::string& problem) const {
        throw InputError(fmt::format("{}:{}:{}: {}", path_, at.begin.line, at.begin.column, problem));
    }
    [[noreturn]] void fail(const toml::node& n, std::string_view key, const std::string& problem) const {
        fail(n.source(), fmt::format("{}: {}", key, problem));
    }

    std::string text(const toml::node& n, std::string_view key) const {
        if (!n.is_string()) fail(n, key, fmt::format("must be text in quotes (it is {})", kind(n)));
        return n.as_string()->get();
    }
    bool flag(const toml::node& n, std::string_view key) const {
        if (!n.is_boolean()) fail(n, key, fmt::format("must be true or false (it is {})", kind(n)));
        return n.as_boolean()->get();
    }
    std::int64_t whole(const toml::node& n, std::string_view key, std::int64_t lo, std::int64_t hi) const {
        if (!n.is_integer()) fail(n, key, fmt::format("must be a whole number (it is {})", kind(n)));
        const std::int64_t v = n.as_integer()->get();
        if (v < lo || v > hi) fail(n, key, fmt::format("{} is outside {}..{}", v, lo, hi));
        return v;
    }
    // Seconds, as a number or as text with its unit ("250ms").
    double seconds(const toml::node& n, std::string_view key) const {
        double s = 0;
        if (n.is_number()) {
            s = n.is_integer() ? double(n.as_integer()->get()) : n.as_floating_point()->get();
        } else if (n.is_string()) {
            try {
                const Ticks t = faults::parse_duration(n.as_string()->get());
                if (t == kNever) fail(n, key, "must be a time, not forever");
                s = ticks_to_seconds(t);
            } catch (const faults::Error& e) {
                fail(n, key, e.what());
            }
        } else {
            fail(n, key, fmt::format("must be seconds or a time with its unit such as \"250ms\" (it is {})", kind(n)));
        }
        if (!(s > 0) || !std::isfinite(s)) fail(n, key, "must be a positive time");
        return s;
    }

    // An input file named in the scenario: relative to the scenario's folder.
    std::string input(const std::string& spec) const {
        if (spec.rfind("pattern:", 0) == 0) return spec;
        const std::filesystem::path p(spec);
        return p.is_absolute() || dir_.empty() ? spec : (dir_ / p).lexically_normal().string();
    }

    scene::Stream load_scene(const toml::node& n, const std::string& spec) const {
        try {
            return scene::load(input(spec));
        } catch (const scene::Error& e) {
            fail(n, "scene", e.what());
        }
    }

    void scene(const toml::node& n) {
        std::vector<std::uint8_t> stream;
        std::string description;
        auto add = [&](const toml::node& at, const std::string& spec, std::int64_t times) {
            const scene::Stream s = load_scene(at, spec);
            if (stream.size() + s.size() * std::size_t(times) > scene::kMaxSceneBytes)
                fail(at, "scene", fmt::format("the scenes together are too large (over {} MB)", scene::kMaxSceneBytes >> 20));
            for (std::int64_t i = 0; i < times; ++i) stream.insert(stream.end(), s.begin(), s.end());
            if (!description.empty()) description += ", ";
            description += input(spec);
            if (times > 1) description += fmt::format(" x {}", times);
        };
        if (n.is_string()) {
            add(n, n.as_string()->get(), 1);
        } else if (const toml::array* list = n.as_array()) {
            if (list->empty()) fail(n, "scene", "the list of scenes is empty");
            for (const toml::node& item : *list) {
                if (item.is_string()) {
                    add(item, item.as_string()->get(), 1);
                    continue;
                }
                const toml::table* t = item.as_table();
                if (!t) fail(item, "scene", fmt::format("each scene of the list is text or a table (this one is {})", kind(item)));
                std::optional<std::string> spec;
                std::int64_t times = 1;
                for (auto&& [k, v] : *t) {
                    if (k.str() == "scene") spec = text(v, "scene");
                    else if (k.str() == "frames") times = whole(v, "frames", 1, kMaxRepeat);
                    else fail(k.source(), fmt::format("scene: unknown key '{}' in a scene's table (scene, frames)", k.str()));
                }
                if (!spec) fail(item, "scene", "a scene's table needs its scene = \"...\"");
                add(item, *spec, times);
            }
        } else {
            fail(n, "scene", fmt::format("must be a scene in quotes or a list of them (it is {})", kind(n)));
        }
        o_.board.scene = std::move(stream);
        o_.scene = description;
        o_.scene_raw.reset();
    }

    std::string fault_entry(const toml::node& n) const {
        if (n.is_string()) return n.as_string()->get();
        const toml::table* t = n.as_table();
        if (!t) fail(n, "fault", fmt::format("each fault is text or a table (this one is {})", kind(n)));
        std::string desc, options;
        for (auto&& [k, v] : *t) {
            if (k.str() == "fault") {
                desc = text(v, "fault");
            } else if (v.is_string()) {
                options += fmt::format(",{}={}", k.str(), v.as_string()->get());
            } else if (v.is_integer()) {
                options += fmt::format(",{}={}", k.str(), v.as_integer()->get());
            } else {
                fail(v, "fault", fmt::format("option '{}' must be text or a whole number (it is {})", k.str(), kind(v)));
            }
        }
        if (desc.empty()) fail(n, "fault", "a fault's table needs its fault = \"...\"");
        return desc + options;
    }

    void fault(const toml::node& n) {
        std::vector<const toml::node*> items;
        if (const toml::array* list = n.as_array())
            for (const toml::node& item : *list) items.push_back(&item);
        else
            items.push_back(&n);
        for (const toml::node* item : items) {
            const std::string desc = fault_entry(*item);
            try {
                BoardConfig scratch;  // checked here, for the line; the run applies it
                faults::apply(scratch, desc);
            } catch (const faults::Error& e) {
                fail(*item, "fault", e.what());
            }
            o_.fault.push_back(desc);
        }
    }

    void camera_timing(const toml::node& n) {
        std::string desc;
        if (n.is_string()) {
            desc = n.as_string()->get();
        } else if (const toml::table* t = n.as_table()) {
            for (auto&& [k, v] : *t) {
                const auto value = whole(v, k.str(), 0, std::numeric_limits<std::uint32_t>::max());
                desc += fmt::format("{}{}={}", desc.empty() ? "" : ",", k.str(), value);
            }
        } else {
            fail(n, "camera-timing", fmt::format("must be \"name=value,...\" or a table (it is {})", kind(n)));
        }
        try {
            camera::Timing scratch;  // checked here, for the line; the run applies it
            faults::apply_timing(scratch, desc);
        } catch (const faults::Error& e) {
            fail(n, "camera-timing", e.what());
        }
        o_.camera_timing = desc;
    }

    void key(std::string_view k, const toml::node& v) {
        if (k == "scene") scene(v);
        else if (k == "scene-raw") {
            o_.scene_raw = input(text(v, k));
            o_.board.scene.clear();
        }
        else if (k == "mode") {
            const std::string m = text(v, k);
            if (m != "timed" && m != "lockstep") fail(v, k, fmt::format("'{}' must be timed or lockstep", m));
            o_.mode = m == "timed" ? camera::Mode::Timed : camera::Mode::Lockstep;
        }
        else if (k == "timing") {
            const std::string b = text(v, k);
            if (b != "best" && b != "typical" && b != "worst") fail(v, k, fmt::format("'{}' must be best, typical or worst", b));
            o_.timing = b == "best" ? core::Bound::Best : b == "worst" ? core::Bound::Worst : core::Bound::Typical;
        }
        else if (k == "peripheral-wait") o_.peripheral_wait = unsigned(whole(v, k, 0, core::kMaxPeripheralWait));
        else if (k == "frames") o_.frames = unsigned(whole(v, k, 1, std::numeric_limits<unsigned>::max()));
        else if (k == "max-time") o_.max_time = seconds(v, k);
        else if (k == "no-camera") o_.board.camera_present = !flag(v, k);
        else if (k == "no-skip") o_.skip = !flag(v, k);
        else if (k == "no-memory-watch") o_.watch_memory = !flag(v, k);
        else if (k == "camera-timing") camera_timing(v);
        else if (k == "fault") fault(v);
        else if (k == "out-png") o_.out_png = text(v, k);
        else if (k == "out-pgm") o_.out_pgm = text(v, k);
        else if (k == "out-raw") o_.out_raw = text(v, k);
        else if (k == "json") o_.json = text(v, k);
        else if (k == "vcd") o_.vcd = text(v, k);
        else if (k == "vcd-pins") o_.vcd_pins = text(v, k);
        else if (k == "vcd-window") o_.vcd_window = text(v, k);
        else if (k == "vcd-timescale") o_.vcd_timescale = text(v, k);
        else if (k == "vcd-bus") o_.vcd_bus = flag(v, k);
        else if (k == "trace") o_.trace = text(v, k);
        else if (k == "trace-window") o_.trace_window = text(v, k);
        else if (k == "trace-max-size") o_.trace_max_size = text(v, k);
        else if (k == "i2c-log") o_.i2c_log = flag(v, k);
        else if (k == "preview") o_.preview = flag(v, k);
        else if (k == "quiet") o_.quiet = flag(v, k);
    }

private:
    std::string path_;
    std::filesystem::path dir_;
    RunOptions& o_;
};

// The keys, in the order the scenario's table is applied: the scene before
// faults that may need the camera, the camera's presence before anything.
constexpr std::string_view kKeys[] = {
    "scene", "scene-raw", "mode", "timing", "peripheral-wait", "frames", "max-time", "no-camera", "no-skip", "no-memory-watch",
    "camera-timing", "fault", "out-png", "out-pgm", "out-raw", "json", "vcd", "vcd-pins", "vcd-window",
    "vcd-timescale", "vcd-bus", "trace", "trace-window", "trace-max-size", "i2c-log", "preview", "quiet",
};

}  // namespace

std::string keys() {
    std::string known;
    for (auto k : kKeys) known += (known.empty() ? "" : ", ") + std::string(k);
    return known;
}

void apply(const std::string& path, RunOptions& options, const Given& given) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw InputError(path + (std::filesystem::exists(path, ec) ? ": not a file" : ": not found"));
    // A scenario is a page of settings: 1 MB is far more than any needs.
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bounded(path, 1u << 20, "a scenario");
    } catch (const FileError& e) {
        throw InputError(e.what());
    }
    toml::table table;
    try {
        table = toml::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
    } catch (const toml::parse_error& e) {
        throw InputError(fmt::format("{}:{}:{}: {}", path, e.source().begin.line, e.source().begin.column,
                                     e.description()));
    }

    const std::string known = keys();
    for (auto&& [k, v] : table) {
        bool ok = false;
        for (auto name : kKeys) ok = ok || k.str() == name;
        if (!ok)
            throw InputError(fmt::format("{}:{}:{}: unknown key '{}' (a scenario has the command line's option "
                                         "names: {})",
                                         path, k.source().begin.line, k.source().begin.column, k.str(), known));
    }
    if (table.contains("scene") && table.contains("scene-raw")) {
        const auto& at = table.get("scene-raw")->source();
        throw InputError(fmt::format("{}:{}:{}: scene and scene-raw exclude each other", path, at.begin.line,
                                     at.begin.column));
    }

    // Worked on a copy: a bad key leaves the caller's options as they were.
    RunOptions o = options;
    Reader reader(path, o);
    // The command line's scene, in either form, replaces both of the scenario's.
    const bool scene_given = given && (given("scene") || given("scene-raw"));
    for (auto name : kKeys) {
        const toml::node* v = table.get(name);
        if (!v) continue;
        if ((name == "scene" || name == "scene-raw") ? scene_given : given && given(name)) continue;
        reader.key(name, *v);
    }
    o.scenario = path;
    options = std::move(o);
}

}  // namespace sim::scenario

/*
 * Turns a TOML file of run settings into RunOptions, with the command line's option table as the
 * list of permitted keys. apply() reads the file up to a size limit, scans its nesting, parses it
 * and checks the top-level keys and their exclusions. It then walks the option table and hands
 * each key that is present and not overridden to a Reader, which converts the TOML value to the
 * option's kind and stores it in a working copy. That copy replaces the caller's options once the
 * last key has succeeded. Problems with the text are thrown as InputError carrying path, line and
 * column.
 */
#include "sim/scenario/scenario.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "sim/common/bounded_read.h"
#include "sim/faults/faults.h"
#include "sim/runner/option_table.h"
#include "sim/scene/scene.h"

namespace sim::scenario {

namespace {

// A scene shown for more frames than this is surely a slip of the finger
// (each frame is 24 KB of scene; all of them together stay within
// scene::kMaxSceneBytes).
constexpr std::int64_t kMaxRepeat = 10'000;

// Words for a value's TOML type, made to follow "it is" in an error message. The default takes
// what the other cases leave: dates, times and the two together.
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

// Checks and converts the parsed values of one scenario. It holds a reference to the options it
// fills, so they must outlive it. A failed check throws and may leave earlier keys already stored
// there, which is why apply() gives it a copy.
class Reader {
public:
    Reader(std::string path, RunOptions& o) : path_(std::move(path)), o_(o) {
        // Empty when the path is a bare file name; input() then leaves relative names as they are.
        dir_ = std::filesystem::path(path_).parent_path();
    }

    // Being noreturn, it can end a branch of a function that returns a value, and code after a
    // failed check can rely on the check.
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
    // Both bounds are allowed values: with 1 and 10000, 0 and 10001 are refused. A value written
    // 3.0 is refused too, because TOML keeps integers and floats apart.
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
                s = parse_seconds(n.as_string()->get());
            } catch (const std::invalid_argument& e) {
                // Rethrown as an InputError so that the parser's message gains the key and its
                // place in the file.
                fail(n, key, e.what());
            }
        } else {
            fail(n, key, fmt::format("must be seconds or a time with its unit such as \"250ms\" (it is {})", kind(n)));
        }
        // TOML can write inf and nan. NaN fails s > 0, so the negated test refuses it along with
        // zero and negative times, and isfinite refuses infinity.
        if (!(s > 0) || !std::isfinite(s)) fail(n, key, "must be a positive time");
        return s;
    }

    // An input file named in the scenario: relative to the scenario's folder.
    std::string input(const std::string& spec) const {
        // A pattern is not a file name, so it must not be joined to the folder.
        if (spec.rfind("pattern:", 0) == 0) return spec;
        const std::filesystem::path p(spec);
        // The join works on the text alone: from a scenario in "runs", "../img/a.raw" becomes
        // "img/a.raw".
        return p.is_absolute() || dir_.empty() ? spec : (dir_ / p).lexically_normal().string();
    }

    scene::Stream load_scene(const toml::node& n, const std::string& spec, std::vector<std::string>& names) const {
        try {
            return scene::load(input(spec), &names);
        } catch (const scene::Error& e) {
            fail(n, "scene", e.what());
        }
    }

    void scene(const toml::node& n) {
        std::vector<std::uint8_t> stream;
        std::vector<std::string> names;
        std::string description;
        std::vector<std::string> files;
        // Appends one scene, repeated `times` times, to the stream and its names, and extends the
        // file list and the description. A file is listed once per entry however often it repeats;
        // patterns are not listed.
        auto add = [&](const toml::node& at, const std::string& spec, std::int64_t times) {
            std::vector<std::string> these;
            const scene::Stream s = load_scene(at, spec, these);
            if (spec.rfind("pattern:", 0) != 0) files.push_back(input(spec));
            if (stream.size() + s.size() * std::size_t(times) > scene::kMaxSceneBytes)
                fail(at, "scene", fmt::format("the scenes together are too large (over {} MB)", scene::kMaxSceneBytes >> 20));
            // The names are repeated together with the data, so the two lists keep the same order
            // and the same number of repeats.
            for (std::int64_t i = 0; i < times; ++i) {
                stream.insert(stream.end(), s.begin(), s.end());
                names.insert(names.end(), these.begin(), these.end());
            }
            // Two entries, the second shown three times, read "a.raw, b.raw x 3".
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
                // Left unset until the key is seen, so a missing scene is told apart from an empty
                // text.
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
        // Stored after every entry has loaded. Resetting scene_raw makes this scene the one in
        // force; key() does the reverse for scene-raw.
        o_.board.scene = std::move(stream);
        o_.board.scene_names = std::move(names);
        o_.scene_files = std::move(files);
        o_.scene = description;
        o_.scene_raw.reset();
    }

    // Gives one fault as a single description, the form faults::apply() takes. A table such as {
    // fault = "f", count = 3 } becomes "f,count=3".
    std::string fault_entry(const toml::node& n) const {
        if (n.is_string()) return n.as_string()->get();
        const toml::table* t = n.as_table();
        if (!t) fail(n, "fault", fmt::format("each fault is text or a table (this one is {})", kind(n)));
        // Collected apart because the table is walked in sorted key order, not in the order
        // written: "count" comes before "fault", yet the fault must lead the description.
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

    std::vector<std::string> fault(const toml::node& n) const {
        std::vector<const toml::node*> items;
        if (const toml::array* list = n.as_array())
            for (const toml::node& item : *list) items.push_back(&item);
        else
            items.push_back(&n);
        // Starts with the faults already in the options, so the returned list holds those first
        // and the scenario's after them.
        std::vector<std::string> descriptions = o_.fault;
        for (const toml::node* item : items) {
            const std::string desc = fault_entry(*item);
            try {
                // A new scratch board for each item, so each fault is checked by itself and an
                // error points at its own entry in the list.
                BoardConfig scratch;  // checked here, for the line; the run applies it
                faults::apply(scratch, desc);
            } catch (const faults::Error& e) {
                fail(*item, "fault", e.what());
            }
            descriptions.push_back(desc);
        }
        return descriptions;
    }

    std::string camera_timing(const toml::node& n) const {
        std::string desc;
        if (n.is_string()) {
            desc = n.as_string()->get();
        } else if (const toml::table* t = n.as_table()) {
            for (auto&& [k, v] : *t) {
                // The range is that of an unsigned 32-bit number, 0 to 4294967295. A table { b =
                // 2, a = 1 } yields "a=1,b=2", as its keys come sorted.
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
        return desc;
    }

    // The key of `row`: a value of the row's kind, read as TOML gives it
    // (the scene, the faults and the camera timing take richer forms).
    void key(const RunOption& row, const toml::node& v) {
        const std::string_view k = row.name;
        // Returns early because scene() writes several option fields itself and does not go
        // through row.set.
        if (k == "scene") return scene(v);
        OptionValue value;
        if (k == "fault") value.list = fault(v);
        else if (k == "camera-timing") value.text = camera_timing(v);
        else switch (row.kind) {
        case OptionKind::Flag: value.flag = flag(v, k); break;
        case OptionKind::Text: value.text = row.input ? input(text(v, k)) : text(v, k); break;
        case OptionKind::Count: value.whole = std::uint64_t(whole(v, k, std::int64_t(row.least), std::int64_t(row.most))); break;
        case OptionKind::Port: value.whole = std::uint64_t(whole(v, k, 0, 65535)); break;
        case OptionKind::Seconds: value.seconds = seconds(v, k); break;
        // A factor travels in the `seconds` field of the value. Unlike a time it may be 0; the
        // negated comparison also refuses NaN.
        case OptionKind::Factor:
            if (!v.is_number()) fail(v, k, fmt::format("must be a number (it is {})", kind(v)));
            value.seconds = v.is_integer() ? double(v.as_integer()->get()) : v.as_floating_point()->get();
            if (!(value.seconds >= 0) || !std::isfinite(value.seconds)) fail(v, k, "must be a number of at least 0");
            break;
        case OptionKind::Choice: {
            value.text = text(v, k);
            // The word and its index are both handed on; a word outside the row's choices fails
            // with the permitted ones listed.
            const auto i = choice_index(row, value.text);
            if (!i) fail(v, k, fmt::format("'{}' must be {}", value.text, choices_in_words(row)));
            value.whole = *i;
            break;
        }
        case OptionKind::List:
            // A single text counts as a list of one, so the brackets are optional.
            if (const toml::array* list = v.as_array())
                for (const toml::node& item : *list) value.list.push_back(text(item, k));
            else
                value.list.push_back(text(v, k));
            break;
        }
        row.set(o_, value);
        if (k == "scene-raw") {  // the scenario's raw stream replaces any scene
            o_.board.scene.clear();
            o_.board.scene_names.clear();
        }
    }

private:
    std::string path_;
    std::filesystem::path dir_;
    RunOptions& o_;
};

// Keys and tables nest at most this deep. A scenario needs three levels
// (scene = [{ scene = ... }]); the TOML reader builds and frees nested
// tables by recursion, so a key of 40,000 dotted parts or a header as deep
// would exhaust the stack (in Python's threads too) before any check of the
// parsed table could run.
constexpr int kMaxDepth = 32;

// Counts from 1, as the messages print it. A column here is one byte of the text.
struct Position {
    std::size_t line = 1, column = 1;
};

// Scans the TOML text for the deepest nesting as the reader would build it:
// the brackets and braces open around a point, plus the parts of the dotted
// key (or header) there. Strings and comments are skipped; a dotted number
// counts as a key, which only makes the bound a little tighter. Returns the
// position where the nesting first passes `limit`, if it does.
std::optional<Position> too_deep(std::string_view text, int limit) {
    Position at;
    std::size_t i = 0;
    // `open` counts unclosed brackets and braces, `parts` the parts of the current dotted key.
    // Their sum is what gets compared with the limit.
    int open = 0, parts = 0;
    bool after_dot = false;
    // The scan moves `i` through this alone, which keeps the line and column in step with it. It
    // stops at the end of the text, so asking for too many characters is harmless.
    auto advance = [&](std::size_t n) {
        for (; n && i < text.size(); --n, ++i) {
            if (text[i] == '\n') {
                ++at.line;
                at.column = 1;
            } else {
                ++at.column;
            }
        }
    };
    // A string from its opening quote; `basic` strings take backslash escapes.
    auto skip_string = [&](char quote) {
        // An empty string "" is followed by some other character, so it is not taken for a triple
        // quote; it opens and closes as a single-line one.
        const bool multi = text.substr(i, 3) == std::string(3, quote);
        advance(multi ? 3 : 1);
        while (i < text.size()) {
            const char c = text[i];
            // Steps over the escaped character too, so \" does not end the string. Single-quoted
            // strings have no escapes in TOML.
            if (c == '\\' && quote == '"') {
                advance(2);
            } else if (multi && text.substr(i, 3) == std::string(3, quote)) {
                advance(3);
                // A multi-line string may end in one or two quotes of its own, giving up to five
                // in a row. Left behind, they would seem to open a new string and hide the
                // brackets after it.
                for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) advance(1);
                return;
            } else if (!multi && (c == quote || c == '\n')) {
                // A line end stops an unclosed string and is left for the main loop, which resets
                // the key there. The parser reports the mistake later.
                advance(c == quote ? 1 : 0);
                return;
            } else {
                advance(1);
            }
        }
    };
    auto key_part = [&]() -> bool {  // true: too deep here
        // For a.b.c the count goes 1, 2, 3; a part with no dot before it starts again at 1. With
        // 30 brackets open and a limit of 32, the third part makes 33 and is too deep.
        parts = after_dot ? parts + 1 : 1;
        after_dot = false;
        return open + parts > limit;
    };
    while (i < text.size()) {
        const char c = text[i];
        // Taken before the token is consumed, so the reported place is where it begins.
        const Position here = at;
        switch (c) {
        case ' ':
        case '\t':
        // Blanks leave `parts` and `after_dot` alone, since TOML allows spaces around the dots: a
        // . b is still one key of two parts.
        case '\r': advance(1); continue;
        case '#':
            while (i < text.size() && text[i] != '\n') advance(1);
            continue;
        case '"':
        case '\'':
            if (key_part()) return here;
            skip_string(c);
            continue;
        case '.': after_dot = true; advance(1); continue;
        case '[':
        case '{':
            // Each bracket counts, so inside [[x]] two are open and the name makes the depth 3.
            if (++open > limit) return here;
            break;
        case ']':
        // Held at 0, as stray closing brackets would otherwise drive the count negative and let
        // later nesting exceed the limit unnoticed.
        case '}': open = std::max(0, open - 1); break;
        case '=':
        case ',':
        case '\n': break;
        default:
            if (key_part()) return here;
            // Takes a whole bare word or number as one part, up to a character that means
            // something to the scan. 1.5 thus counts as two parts.
            while (i < text.size() && std::string_view(" \t\r\n.#\"'[]{}=,").find(text[i]) == std::string_view::npos)
                advance(1);
            continue;
        }
        // Reached after a bracket, brace, equals sign, comma or line end, each of which finishes
        // the key before it.
        parts = 0;
        after_dot = false;
        advance(1);
    }
    return std::nullopt;
}

}  // namespace

std::string keys() {
    std::string known;
    for (const RunOption& r : run_options()) known += (known.empty() ? "" : ", ") + std::string(r.name);
    return known;
}

// Throws InputError and leaves `options` untouched if any step fails. `given` tells whether the
// command line set an option of a given name; it may be empty.
void apply(const std::string& path, RunOptions& options, const Given& given) {
    std::error_code ec;
    // With an error code these queries do not throw; a path that cannot be examined is reported as
    // not found.
    if (!std::filesystem::is_regular_file(path, ec))
        throw InputError(path + (std::filesystem::exists(path, ec) ? ": not a file" : ": not found"));
    // A scenario is a page of settings: 1 MB is far more than any needs.
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bounded(path, 1u << 20, "a scenario");
    } catch (const FileError& e) {
        throw InputError(e.what());
    }
    // A view onto `bytes`, not a copy, so the buffer must stay alive until the parse is done.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const auto at = too_deep(text, kMaxDepth))
        throw InputError(fmt::format("{}:{}:{}: keys and tables nested more than {} deep (a dotted key of that many "
                                     "parts, or a table header as deep); a scenario needs 3",
                                     path, at->line, at->column, kMaxDepth));
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        throw InputError(fmt::format("{}:{}:{}: {}", path, e.source().begin.line, e.source().begin.column,
                                     e.description()));
    }

    const std::string known = keys();
    // Top-level names are checked before any value is read, so an unknown key is reported even if
    // another key has a bad value. Keys inside nested tables are checked by the Reader.
    for (auto&& [k, v] : table) {
        if (!find_run_option(k.str()))
            throw InputError(fmt::format("{}:{}:{}: unknown key '{}' (a scenario has the command line's option "
                                         "names: {})",
                                         path, k.source().begin.line, k.source().begin.column, k.str(), known));
    }
    for (const RunOption& r : run_options()) {
        // One row of an exclusive pair is enough to carry the exclusion. This looks at the
        // scenario's own keys, so a pair is refused even when the command line would override
        // both.
        if (r.excludes.empty() || !table.contains(r.name) || !table.contains(r.excludes)) continue;
        const auto& at = table.get(r.name)->source();
        throw InputError(fmt::format("{}:{}:{}: {} and {} exclude each other", path, at.begin.line, at.begin.column,
                                     r.excludes, r.name));
    }

    // Worked on a copy: a bad key leaves the caller's options as they were.
    RunOptions o = options;
    Reader reader(path, o);
    // The command line's option replaces the scenario's key of its name and
    // the keys it excludes or is excluded by (its scene, in either form,
    // replaces both of the scenario's).
    const auto given_here = [&](const RunOption& r) {
        if (!given) return false;
        // If row A excludes B, giving A drops the scenario's A and B. Giving B does the same: A
        // through its own `excludes`, B by its name.
        if (given(r.name) || (!r.excludes.empty() && given(r.excludes))) return true;
        for (const RunOption& other : run_options())
            if (other.excludes == r.name && given(other.name)) return true;
        return false;
    };
    // Keys are applied in the order of the option table, not of the file, so rearranging a
    // scenario does not change the order of the writes.
    for (const RunOption& r : run_options()) {
        const toml::node* v = table.get(r.name);
        if (v && !given_here(r)) reader.key(r, *v);
    }
    o.scenario = path;
    options = std::move(o);
}

}  // namespace sim::scenario

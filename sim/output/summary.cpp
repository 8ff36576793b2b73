/*
 * Collects a run's results in one JSON tree and prints them in a fixed key order. set() and
 * append() go through reach(), which walks a dotted key and makes the objects on the way; get()
 * walks the same way but creates nothing. Values are escaped to UTF-8 as they come in, and text()
 * copies the tree into one that keeps insertion order.
 */
#include "summary.h"

#include <algorithm>

#include <fmt/format.h>

#include "atomic_file.h"
#include "sim/common/utf8_text.h"

namespace sim::output {
namespace {

using ordered = nlohmann::ordered_json;

// Nested objects in alphabetical order: nlohmann::json keeps them sorted.
ordered to_ordered(const nlohmann::json& j) {
    if (j.is_object()) {
        ordered o = ordered::object();
        for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = to_ordered(it.value());
        return o;
    }
    if (j.is_array()) {
        ordered a = ordered::array();
        for (const auto& v : j) a.push_back(to_ordered(v));
        return a;
    }
    // A leaf crosses between the two JSON types as text. dump() throws on a string that is not
    // UTF-8, which is why set() and append() escape values first.
    return ordered::parse(j.dump());
}

// "camera.mode" gives "camera" and "mode"; "a..b", "a." and an empty key all have an empty part
// and are refused.
std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (parts.back().empty()) throw std::invalid_argument(fmt::format("Summary: bad key '{}'", key));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// The key is split in full before the walk, so a bad key changes nothing. operator[] adds a
// missing member as null, and a null met on the way turns into an object; any other non-object
// throws rather than being overwritten.
nlohmann::json& reach(nlohmann::json& root, std::string_view key) {
    nlohmann::json* at = &root;
    for (const std::string& part : split_key(key)) {
        if (!at->is_object()) {
            if (!at->is_null()) throw std::invalid_argument(fmt::format("Summary: '{}' goes through a value that is not an object", key));
            *at = nlohmann::json::object();
        }
        at = &(*at)[part];
    }
    return *at;
}

// Every string as UTF-8 (names are bytes: see utf8_text.h), so that the
// text can always be written and the JSON value always be read.
void escape_strings(nlohmann::json& j) {
    if (j.is_string()) {
        std::string& s = j.get_ref<std::string&>();
        if (!is_utf8(s)) s = utf8_escaped(s);
    } else if (j.is_array()) {
        for (auto& v : j) escape_strings(v);
    } else if (j.is_object()) {
        bool keys_ok = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            escape_strings(it.value());
            keys_ok = keys_ok && is_utf8(it.key());
        }
        // The keys of a JSON object cannot be changed in place, so the object is rebuilt with its
        // values moved over.
        if (!keys_ok) {
            nlohmann::json o = nlohmann::json::object();
            for (auto it = j.begin(); it != j.end(); ++it) o[utf8_escaped(it.key())] = std::move(it.value());
            j = std::move(o);
        }
    }
}

}  // namespace

Summary& Summary::set(std::string_view key, nlohmann::json value) {
    escape_strings(value);
    reach(root_, key) = std::move(value);
    return *this;
}

Summary& Summary::append(std::string_view key, nlohmann::json value) {
    nlohmann::json& a = reach(root_, key);
    // reach() leaves a missing value null, which tells a first append from one to a value of
    // another type.
    if (a.is_null()) a = nlohmann::json::array();
    if (!a.is_array()) throw std::invalid_argument(fmt::format("Summary: '{}' is not an array", key));
    escape_strings(value);
    a.push_back(std::move(value));
    return *this;
}

nlohmann::json Summary::get(std::string_view key) const {
    const nlohmann::json* at = &root_;
    for (const std::string& part : split_key(key)) {
        // A missing part gives the same null as a stored null.
        if (!at->is_object() || !at->contains(part)) return nullptr;
        at = &(*at)[part];
    }
    return *at;
}

std::string Summary::text() const {
    ordered out = ordered::object();
    for (std::string_view k : kKeyOrder)
        if (root_.contains(k)) out[std::string(k)] = to_ordered(root_[std::string(k)]);
    for (auto it = root_.begin(); it != root_.end(); ++it)  // the rest, sorted
        if (std::find(std::begin(kKeyOrder), std::end(kKeyOrder), it.key()) == std::end(kKeyOrder))
            out[it.key()] = to_ordered(it.value());
    return out.dump(2) + "\n";
}

void Summary::write(const std::string& path) const { write_file_atomic(path, text()); }

std::string Summary::hex32(std::uint32_t value) { return fmt::format("0x{:08x}", value); }

}  // namespace sim::output

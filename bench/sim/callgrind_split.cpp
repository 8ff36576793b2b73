/*
 * Charges callgrind's per-function instruction counts to a fixed list of simulator parts.
 * parse_annotate reads the total and the functions from lines that start with a count and skips
 * what does not fit that form. split then passes each name through short_name and adds the
 * function's self count to the first part whose test matches. The tests look for substrings, so
 * they depend on short_name having removed argument and template types first. The order of
 * part_names() is shared with the literal indices in split, so the two must change together.
 */
#include "bench/sim/callgrind_split.h"

#include <initializer_list>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace bench::callgrind {
namespace {

// "12,345,678" -> 12345678; false if the text does not start with a digit.
bool parse_count(const std::string& s, std::size_t& pos, std::uint64_t& out) {
    // On false, pos and out stay as they were. The cast matters because isdigit is undefined for a
    // negative char, which a non-ASCII byte can be.
    if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return false;
    out = 0;
    for (; pos < s.size() && (std::isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == ','); ++pos)
        if (s[pos] != ',') out = out * 10 + std::uint64_t(s[pos] - '0');
    return true;
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

}  // namespace

Profile parse_annotate(std::istream& in) {
    Profile p;
    bool have_total = false;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t pos = line.find_first_not_of(' ');
        std::uint64_t n = 0;
        if (pos == std::string::npos || !parse_count(line, pos, n)) continue;
        // A count must be followed by blanks: "0x1234" or "3.19" are not counts.
        if (pos < line.size() && line[pos] != ' ') continue;
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) continue;
        // The percentage may hold a blank, as in "( 9.00%)", so its end is found by the bracket
        // and not by the next space.
        if (line[pos] == '(') {  // "(12.34%)"
            const std::size_t close = line.find(')', pos);
            if (close == std::string::npos) continue;
            pos = line.find_first_not_of(' ', close + 1);
            if (pos == std::string::npos) continue;
        }
        std::string rest = line.substr(pos);
        if (rest.rfind("PROGRAM TOTALS", 0) == 0) {
            p.total = n;
            have_total = true;
            continue;
        }
        // "FILE:FUNCTION [OBJECT]": file names hold no ':', function names may.
        if (!rest.empty() && rest.back() == ']') {
            // Searching from the end keeps brackets that belong to the name: "operator[](unsigned
            // long) [/b/x]" loses only " [/b/x]".
            const std::size_t open = rest.rfind(" [");
            if (open != std::string::npos) rest.erase(open);
        }
        const std::size_t colon = rest.find(':');
        if (colon == std::string::npos) continue;
        p.functions.push_back({rest.substr(colon + 1), n});
    }
    if (!have_total) throw std::runtime_error("no PROGRAM TOTALS line in callgrind_annotate's output");
    return p;
}

std::string short_name(const std::string& name) {
    std::string out;
    int depth = 0;  // inside <...> or (...)
    static const std::string anon = "(anonymous namespace)::";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Tested before the bracket handling below, which would take this '(' at depth 0 for the
        // argument list and cut the name to "sim::core::".
        if (name.compare(i, anon.size(), anon) == 0) {  // in any depth: dropped
            i += anon.size() - 1;
            continue;
        }
        // "operator<" and "operator()" are names, not brackets.
        if (depth == 0 && name.compare(i, 8, "operator") == 0) {
            out += "operator";
            std::size_t j = i + 8;
            // j is at most name.size(), a position compare still accepts. In the other branch
            // strchr would also match a '\0' against the end of its set, hence the extra test
            // there.
            if (name.compare(j, 2, "()") == 0) out += "()", j += 2;
            else
                for (; j < name.size() && std::strchr("<>=!+-*/%&|^~[]", name[j]) && name[j] != '\0'; ++j) out += name[j];
            i = j - 1;
            continue;
        }
        if (c == '<' || c == '(') {
            if (depth == 0 && c == '(') break;
            ++depth;
        } else if (c == '>' || c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            if (c == ' ') out.clear();  // a return type before the name
            else out += c;
        }
    }
    // A name that opens with a bracket, such as "(below main)", stops the loop with nothing
    // collected and is returned whole.
    return out.empty() ? name : out;
}

namespace {

// A free function of sim::core (not a member of a class there): the
// executors and the ALU helpers they call.
bool core_free_function(const std::string& name) {
    static const std::string ns = "sim::core::";
    if (name.rfind(ns, 0) != 0) return false;
    const std::string rest = name.substr(ns.size());
    // Expects a short name: "sim::core::x_dp" leaves "x_dp" and passes, while
    // "sim::core::Core::run" leaves "Core::run" and fails on the "::".
    return !rest.empty() && rest.find("::") == std::string::npos && std::islower(static_cast<unsigned char>(rest[0]));
}

bool any_of(const std::string& name, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (contains(name, w)) return true;
    return false;
}

}  // namespace

const std::vector<std::string>& part_names() {
    static const std::vector<std::string> names = {"executors", "dispatch", "memory/bus", "devices/camera", "settle/poll",
                                                   "other"};
    return names;
}

std::vector<Part> split(const Profile& p) {
    std::vector<Part> parts;
    for (const auto& n : part_names()) parts.push_back({n, 0});
    for (const auto& f : p.functions) {
        const std::string name = short_name(f.name);
        std::size_t i = 5;
        // The order decides names that match twice: a free function of sim::core with "chain" in
        // its name counts as settle/poll, not as an executor.
        if (any_of(name, {"settle", "Settle", "poll_branch", "chain", "Chain"})) i = 4;
        else if (core_free_function(name)) i = 0;
        else if (any_of(name, {"Core::run", "inner_loop", "exec_one", "exec_it", "Core::step"})) i = 1;
        else if (any_of(name, {"read_slow", "write_slow", "read_bus", "checks_pass", "quiet", "sim::bus::", "MemoryWatch",
                               "memcmp", "memcpy", "memmove", "memset"}))
            i = 2;
        else if (any_of(name, {"sim::periph::", "sim::camera::", "sim::board::", "sim::signal::"})) i = 3;
        parts[i].cost += f.self;
    }
    return parts;
}

}  // namespace bench::callgrind

// The run options, each once: its name (`--NAME` on the command line,
// `NAME` in a scenario), the kind of its value, its help, the options it
// needs or excludes, and the RunOptions field it fills. The command line
// (sim/cli), the scenario keys (sim/scenario) and the plan's checks of
// which options go together (plan.cpp) are made from this table.
//
// Adding an option: a field in options.h, a row in option_table.cpp, and
// the code that uses the field. A kind that is not below yet gets a parse
// here (text of the command line) and a reading in scenario.cpp (TOML).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/runner/options.h"

namespace sim {

enum class OptionKind {
    Flag,     // no value; in a scenario true or false
    Text,     // text: a file name, a description, a pin list
    Count,    // a whole number of things
    Seconds,  // a time: seconds, or a number with s, ms, us or ns ("150ms")
    Port,     // a TCP port, 0 to 65535 (0: any free port)
    Choice,   // one of the row's choices
    List,     // repeatable: each occurrence adds an entry
    Factor,   // a multiple, a number of at least 0; on the command line alone (--NAME) it is 1
};

// A value as the row's kind gives it, for the row's setter.
struct OptionValue {
    bool flag = false;
    std::string text;          // Text, Choice
    std::uint64_t whole = 0;   // Count, Port
    double seconds = 0;        // Seconds, Factor (both fill an optional<double>)
    std::vector<std::string> list;  // List
};

struct RunOption {
    std::string_view name;        // without dashes
    OptionKind kind;
    std::string help;
    std::string_view short_name = {};  // "-q", or empty
    std::string_view choices = {};     // Choice: "lockstep|timed"
    std::string_view needs = {};       // the option this one only goes with ("vcd")
    std::string_view excludes = {};    // an option that cannot be given with this one
    bool input = false;                // an input file: a scenario's is found beside the scenario
    // Count: the range a scenario's value is held to (the plan checks the
    // range of a value from anywhere, naming the option).
    std::uint64_t least = 1, most = 0xFFFF'FFFF;
    bool show_default = false;         // --help shows the default after the type
    void (*set)(RunOptions&, const OptionValue&) = nullptr;
    bool (*given)(const RunOptions&) = nullptr;   // the options hold a value for it
    std::string (*show)(const RunOptions&) = nullptr;  // its value as text ("" when not given)
};

// Every run option, in the order of --help.
std::span<const RunOption> run_options();
const RunOption* find_run_option(std::string_view name);

// The value of `row` from the command line's text; an InputError
// "--NAME: ..." when the text is not of its kind. Not for flags and lists.
OptionValue parse_option_text(const RunOption& row, const std::string& text);

// A time as a Seconds option takes it: plain seconds ("0.5") or a number
// with s, ms, us or ns ("150ms", counted in ticks of the board's clock).
// Throws std::invalid_argument "time 'X': ..." for anything else.
double parse_seconds(std::string_view text);

// "lockstep or timed", "best, typical or worst": a Choice row's choices in words.
std::string choices_in_words(const RunOption& row);
// The place of `text` among a Choice row's choices (the field's enum value).
std::optional<std::size_t> choice_index(const RunOption& row, std::string_view text);

// An InputError "--A: only with --B" for the first option given without
// the one it needs.
void check_option_needs(const RunOptions& options);

}  // namespace sim

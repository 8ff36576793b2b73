// The `run` subcommand of tessmere-sim: its options are made from the
// option table (sim/runner/option_table.h), one CLI11 option per row, and
// read back into RunOptions through the rows' setters. An option given
// twice takes its last value, so a wrapper's defaults can be overridden by
// what follows them (a list, --fault, keeps every one).
#pragma once

#include <CLI/CLI.hpp>

#include <deque>
#include <string>
#include <vector>

#include "sim/runner/option_table.h"

namespace sim::cli {

class RunCommand {
public:
    explicit RunCommand(CLI::App& parent);
    RunCommand(const RunCommand&) = delete;
    RunCommand& operator=(const RunCommand&) = delete;

    bool parsed() const { return app_->parsed(); }
    // The options parsed, then the keys of the scenario (--scenario) the
    // command line did not give. Throws InputError for a value not of its
    // option's kind or a bad scenario.
    RunOptions options() const;

private:
    struct Bound {
        const RunOption* row;
        CLI::Option* option;
        std::string text;                // Text, Count, Seconds, Port, Choice
        bool flag = false;               // Flag
        std::vector<std::string> list;   // List
    };
    CLI::App* app_;
    std::string firmware_, scenario_;
    std::deque<Bound> bound_;  // CLI11 writes into these: their addresses stay put
};

}  // namespace sim::cli

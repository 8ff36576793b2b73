/*
 * Turns the option table into the `run` subcommand's CLI11 options, and the parsed result back
 * into RunOptions. The constructor binds each row to its own slot, which CLI11 fills with raw
 * text, a flag or a list during the parse. options() then passes the filled slots through the
 * rows' setters and applies the scenario last, so it has to be called after the parent app has
 * parsed.
 */
#include "sim/cli/run_command.h"

#include "sim/faults/faults.h"
#include "sim/scenario/scenario.h"

namespace sim::cli {

namespace {

// The type CLI11 shows in --help after the option's name.
const char* type_name(OptionKind kind) {
    switch (kind) {
    case OptionKind::Count: return "UINT";
    case OptionKind::Seconds: return "TIME";
    case OptionKind::Port: return "PORT";
    case OptionKind::Factor: return "X";
    default: return "TEXT";
    }
}

// "a|b" gives a and b; an empty string gives no choices, and a bar at the end adds no empty one.
std::vector<std::string> choice_list(std::string_view choices) {
    std::vector<std::string> v;
    while (!choices.empty()) {
        const std::size_t bar = choices.find('|');
        v.emplace_back(choices.substr(0, bar));
        choices = bar == std::string_view::npos ? std::string_view() : choices.substr(bar + 1);
    }
    return v;
}

}  // namespace

RunCommand::RunCommand(CLI::App& parent) {
    app_ = parent.add_subcommand("run", "run a firmware image on the simulated board");
    app_->add_option("firmware", firmware_, "the firmware ELF (build/tessmere.elf)")->required();
    const RunOptions defaults;
    for (const RunOption& row : run_options()) {
        // The slot keeps the row's address, so the table must outlive this object.
        Bound& b = bound_.emplace_back(Bound{.row = &row, .option = nullptr, .text = {}, .flag = false, .list = {}});
        const std::string names = (row.short_name.empty() ? "" : std::string(row.short_name) + ",") + "--" +
                                  std::string(row.name);
        if (row.kind == OptionKind::Flag) {
            b.option = app_->add_flag(names, b.flag, row.help);
        } else if (row.kind == OptionKind::List) {
            b.option = app_->add_option(names, b.list, row.help)->take_all();
        } else {
            b.option = app_->add_option(names, b.text, row.help)
                           ->type_name(type_name(row.kind))
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
        if (row.kind == OptionKind::Choice) b.option->check(CLI::IsMember(choice_list(row.choices)));
        if (row.kind == OptionKind::Factor) b.option->expected(0, 1);  // --realtime alone, or --realtime=X
        // For the help text only: the slot is not filled, and options() skips it unless the option
        // is given.
        if (row.show_default) b.option->default_str(row.show(defaults));
    }
    // A second pass, because a row may exclude one further down the table, whose CLI11 option
    // exists only once the first loop is done.
    for (Bound& b : bound_)
        if (!b.row->excludes.empty())
            for (Bound& other : bound_)
                if (other.row->name == b.row->excludes) b.option->excludes(other.option);
    app_->add_option("--scenario", scenario_,
                     "a run described in a TOML file, its keys named as these options (those given here win)");
    app_->footer(std::string(faults::grammar()) + "\nscenario keys (--scenario FILE.toml; each as its option above): " +
                 scenario::keys() + "\n");
}

RunOptions RunCommand::options() const {
    RunOptions o;
    o.firmware = firmware_;
    for (const Bound& b : bound_) {
        // An option not given keeps its RunOptions default and stays open to the scenario.
        if (b.option->count() == 0) continue;
        OptionValue v;
        if (b.row->kind == OptionKind::Flag) v.flag = b.flag;
        else if (b.row->kind == OptionKind::List) v.list = b.list;
        else v = parse_option_text(*b.row, b.text);
        b.row->set(o, v);
    }
    if (!scenario_.empty())
        scenario::apply(scenario_, o, [&](std::string_view name) { return app_->count("--" + std::string(name)) > 0; });
    return o;
}

}  // namespace sim::cli

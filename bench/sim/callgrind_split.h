// Reading callgrind's host-instruction counts back: the text that
// callgrind_annotate prints (self counts per function) turned into a total
// and a split into the simulator's main parts, by function name.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace bench::callgrind {

struct FunctionCost {
    std::string name;        // as callgrind_annotate prints it, file and object dropped
    std::uint64_t self = 0;  // host instructions spent in the function itself
};

struct Profile {
    std::uint64_t total = 0;  // PROGRAM TOTALS: every instruction collected
    std::vector<FunctionCost> functions;
};

// Parses the output of `callgrind_annotate --inclusive=no --threshold=100
// --auto=no FILE` (one line per function, "COUNT (PERCENT)  FILE:FUNCTION
// [OBJECT]"; the percentage is absent in older valgrinds). Throws
// std::runtime_error when no PROGRAM TOTALS line is found.
Profile parse_annotate(std::istream& in);

// The name without its argument list, return type or template arguments,
// and "(anonymous namespace)::": "unsigned int sim::core::(anonymous
// namespace)::x_dp<(Op)3, ...>(Core&, ...)" -> "sim::core::x_dp".
std::string short_name(const std::string& name);

struct Part {
    std::string name;
    std::uint64_t cost = 0;
};

// The profile's self counts summed into fixed parts, by the function's
// name, first match first: settle/poll (settle detection, poll and chain
// bookkeeping), executors (the free functions of sim::core: the
// instructions' executors and their ALU helpers), dispatch (Core::run, the
// fast loop, exec_one), memory/bus (read_slow, write_slow, the bus, the
// memory watch, mem* copies), devices/camera (the peripherals, board,
// signals and camera) and other. In part_names() order; the parts always
// add up to the sum of the functions' counts.
std::vector<Part> split(const Profile& p);
const std::vector<std::string>& part_names();

}  // namespace bench::callgrind

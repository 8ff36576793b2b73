// callgrind_annotate's text -> the total, the functions and the split that
// bench-sim --why prints.
#include "bench/sim/callgrind_split.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <stdexcept>

namespace {

using bench::callgrind::parse_annotate;
using bench::callgrind::short_name;
using bench::callgrind::split;

// Trimmed from a real run (valgrind 3.19): the header, the totals, then one
// line per function with a percentage; the last one in the older form,
// without it.
const char* const kAnnotate = R"(--------------------------------------------------------------------------------
Profile data file 'x.cg' (creator: callgrind-3.19.0)
--------------------------------------------------------------------------------
Timerange: Basic block 0 - 17499688
Thresholds:       100
--------------------------------------------------------------------------------
Ir
--------------------------------------------------------------------------------
1,000,000 (100.0%)  PROGRAM TOTALS

--------------------------------------------------------------------------------
Ir                   file:function
--------------------------------------------------------------------------------
400,000 (40.00%)  ???:sim::core::Core::inner_loop() [/b/bench-sim]
250,000 (25.00%)  ???:unsigned int sim::core::(anonymous namespace)::x_pair<&(unsigned int sim::core::(anonymous namespace)::x_load<(sim::core::(anonymous namespace)::Sz)0, (sim::core::(anonymous namespace)::Am)3>(sim::core::Core&, sim::core::Decoded const&, unsigned int)), &(void sim::core::(anonymous namespace)::x_cmp)>(sim::core::Core&, sim::core::Decoded const&, unsigned int) [/b/bench-sim]
 90,000 ( 9.00%)  sim/core/core.cpp:sim::core::Core::read_slow(unsigned int, unsigned int) [/b/bench-sim]
 80,000 ( 8.00%)  ???:sim::camera::Camera::lockstep_read_data(sim::bus::AccessTime const&) [/b/bench-sim]
 70,000 ( 7.00%)  ???:sim::core::Core::poll_branch_taken(unsigned int) [/b/bench-sim]
 60,000 ( 6.00%)  ???:sim::bus::Bus::read_any(unsigned int, unsigned int, sim::bus::AccessTime const&) [/b/bench-sim]
 30,000 ( 3.00%)  ???:std::vector<int, std::allocator<int> >::operator[](unsigned long) [/b/bench-sim]
 20,000  ???:void sim::core::(anonymous namespace)::seq<&(x_dp<(Op)4, (Src)1, true>)>(sim::core::Core&) [/b/bench-sim]
)";

// Eight functions remain because rules, headings and blank lines do not start with a count, and
// the totals line goes to p.total instead. The functions keep the order of the text, which is what
// lets the checks below use fixed indices.
TEST(CallgrindAnnotate, GivesTheTotalAndEveryFunctionsOwnCount) {
    std::istringstream in(kAnnotate);
    const auto p = parse_annotate(in);
    EXPECT_EQ(p.total, 1'000'000u);
    // Fatal, unlike the checks around it, since the indexing below would run past the end of a
    // shorter vector.
    ASSERT_EQ(p.functions.size(), 8u);
    EXPECT_EQ(p.functions[0].name, "sim::core::Core::inner_loop()");
    EXPECT_EQ(p.functions[0].self, 400'000u);
    EXPECT_EQ(p.functions[2].name, "sim::core::Core::read_slow(unsigned int, unsigned int)");
    EXPECT_EQ(p.functions[7].self, 20'000u);  // the line without a percentage
}

TEST(CallgrindAnnotate, WithoutTotalsIsAnError) {
    // The function line is well formed, so the missing totals line is the only reason to throw.
    // parse_annotate can tell only after reading the whole stream.
    std::istringstream in("Ir\n--------\n400,000 (40.00%)  ???:f() [/b/x]\n");
    EXPECT_THROW(parse_annotate(in), std::runtime_error);
}

// The cases cover a plain member, a return type with nested template arguments, and the two
// operators whose own brackets must survive. In the last one the first "()" after "operator"
// belongs to the name and the second opens the argument list, which ends the name.
TEST(CallgrindAnnotate, ShortNames) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"sim::core::Core::inner_loop()", "sim::core::Core::inner_loop"},
        {"unsigned int sim::core::(anonymous namespace)::x_load<(sim::core::(anonymous namespace)::Sz)0, "
         "(sim::core::(anonymous namespace)::Am)3>(sim::core::Core&, sim::core::Decoded const&, unsigned int)",
         "sim::core::x_load"},
        {"std::vector<int, std::allocator<int> >::operator[](unsigned long)", "std::vector::operator[]"},
        {"void std::function<void ()>::operator()() const", "std::function::operator()"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_name(c.in), c.out) << c.in;
}

// Works on the parser's output, so a change in parse_annotate or short_name can fail here too.
TEST(CallgrindAnnotate, SplitPutsEachFunctionInItsPartAndLosesNothing) {
    std::istringstream in(kAnnotate);
    const auto p = parse_annotate(in);
    const auto parts = split(p);
    auto cost = [&](const char* name) {
        for (const auto& x : parts)
            if (x.name == name) return x.cost;
        ADD_FAILURE() << "no part " << name;
        // The lambda returns a value, so gtest's fatal macros cannot be used in it; the failure is
        // recorded and a count is still returned. The cast makes both returns deduce the same
        // type.
        return std::uint64_t(0);
    };
    // x_pair and seq: their template arguments name other functions, but only the outer name is
    // left to match.
    EXPECT_EQ(cost("executors"), 250'000u + 20'000u);
    EXPECT_EQ(cost("dispatch"), 400'000u);
    EXPECT_EQ(cost("memory/bus"), 90'000u + 60'000u);
    // The camera function takes a sim::bus::AccessTime. Memory/bus is tested before devices, so
    // with its argument list kept it would be counted there, giving 230,000 and 0.
    EXPECT_EQ(cost("devices/camera"), 80'000u);
    EXPECT_EQ(cost("settle/poll"), 70'000u);
    EXPECT_EQ(cost("other"), 30'000u);
    // The typed zero sets the accumulator's type; a plain 0 would add up in int.
    const std::uint64_t sum =
        std::accumulate(parts.begin(), parts.end(), std::uint64_t(0), [](std::uint64_t a, const auto& x) { return a + x.cost; });
    // Holds because the sample's eight counts add up to its totals line; split itself does not
    // read p.total.
    EXPECT_EQ(sum, p.total);
}

}  // namespace

// The fault matrix as tests: every case on the real image must behave as
// the firmware's design says (where it waits or traps, PRIMASK, what the
// frame buffer holds, what goes on once the fault clears).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/checks/matrix.h"

namespace {

const sim::checks::MatrixOptions kOptions{
    .firmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf",
    .test_image = std::string(TESSMERE_BUILD_DIR) + "/test-images/image-fault_access.elf",
};

class FaultMatrix : public testing::TestWithParam<std::string> {};

TEST_P(FaultMatrix, BehavesAsDesigned) {
    const auto r = sim::checks::run_case(GetParam(), kOptions);
    SCOPED_TRACE("expected: " + r.expected + "\nobserved: " + r.observed);
    for (const auto& f : r.failures) ADD_FAILURE() << f;
    EXPECT_TRUE(r.pass);
}

// The same outcomes without skipping ahead: skipping changes nothing that
// the matrix looks at.
TEST_P(FaultMatrix, SameWithoutSkipping) {
    auto o = kOptions;
    o.skip = false;
    const auto with = sim::checks::run_case(GetParam(), kOptions), without = sim::checks::run_case(GetParam(), o);
    EXPECT_EQ(with.observed, without.observed);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, testing::ValuesIn(sim::checks::case_names()),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST(FaultMatrixTable, CoversEveryKindOfFault) {
    const auto names = sim::checks::case_names();
    for (const char* want : {"camera-absent", "i2c-refuse-address", "i2c-refuse-byte-1", "i2c-refuse-byte-2",
                             "scl-low-2ms", "scl-low-forever", "no-camera-clock", "pll-never-locks",
                             "frame-start-high-before-frame-2", "frame-start-low-before-frame-2",
                             "byte-ready-low-at-line-10-sample-100", "byte-ready-high-at-line-10-sample-100",
                             "line-ready-low-after-line-10", "line-ready-low-after-line-93",
                             "line-ready-high-after-line-10", "byte-rate-fastest", "line-rate-too-fast",
                             "byte-strobe-too-slow", "gated-peripheral-access", "undefined-instruction"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    EXPECT_THROW(sim::checks::run_case("no-such-case", kOptions), std::invalid_argument);
}

}  // namespace

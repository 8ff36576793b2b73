#include <gtest/gtest.h>
#include "harness.h"
using namespace coretest;
TEST(Smoke, AddsAndStops) {
    Machine m(R"(
_start:
    movs r0, #5
    movs r1, #7
    adds r0, r0, r1
    bkpt #1
)");
    EXPECT_EQ(m.run(), sim::StopReason::BkptInstruction);
    EXPECT_EQ(m.r(0), 12u);
}

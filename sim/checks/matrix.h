// The fault matrix: every fault that the board can inject, run on the real
// firmware image, each with the outcome that the firmware's design gives
// (where it waits or traps, PRIMASK, what Camera_Picture holds, what goes
// on once the fault clears) and the outcome observed on the simulator.
//
//   auto rows = sim::checks::run_matrix({.firmware = "build/tessmere.elf",
//                                        .test_image = "build/test-images/image-fault_access.elf"});
//
// `tessmere-sim faults` prints it; tests/checks runs each case as a test.
#pragma once

#include <string>
#include <vector>

namespace sim::checks {

struct MatrixOptions {
    std::string firmware;    // tessmere.elf
    std::string test_image;  // image-fault_access.elf (GatedAccess); "" skips that case
    bool skip = true;        // skip ahead over provable waits
};

struct CaseResult {
    std::string name;
    std::string expected;  // from the firmware's design
    std::string observed;  // in the same words, from the run
    bool pass = false;
    std::vector<std::string> failures;  // the checks that did not hold
};

std::vector<std::string> case_names();
// Throws std::invalid_argument for an unknown name, elf::Error for a bad image.
CaseResult run_case(const std::string& name, const MatrixOptions& options);
std::vector<CaseResult> run_matrix(const MatrixOptions& options);

}  // namespace sim::checks

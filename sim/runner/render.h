// Renderers of a run's record: the JSON summary, the terminal report and
// the frame files. Each reads the plan and the record and nothing else.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/output/summary.h"
#include "sim/runner/plan.h"
#include "sim/runner/session.h"

namespace sim {

output::Summary summary_of(const RunPlan& plan, const RunRecord& record, const std::vector<std::string>& outputs);

void print_report(std::ostream& out, const RunPlan& plan, const RunRecord& record,
                  const std::vector<std::string>& written);

// The last frame as --out-png (unless numbered), --out-pgm and --out-raw
// ask; returns the files written.
std::vector<std::string> write_frame_files(const RunPlan& plan, const RunRecord& record);

}  // namespace sim

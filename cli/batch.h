// Running the planned workbooks, side by side with -j, and reporting them in input order.
#pragma once

#include "cli/arguments.h"
#include "cli/plan.h"

namespace travik::cli {

// Returns the exit status: 0 when none failed, 1 when any did, 130 when interrupted.
int run_batch(const Options& options, BatchPlan plan);

}  // namespace travik::cli

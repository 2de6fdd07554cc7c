// The form with one INPUT and one OUTPUT, which prints what it always printed.
#pragma once

#include "cli/arguments.h"
#include "shrink/job/job.h"

namespace travik::cli {

// Runs the job with its messages printed as they come; returns the exit status.
int run_single(const Options& options, const JobArgs& job, JobOptions run_options,
               std::uint64_t target = 0);

}  // namespace travik::cli

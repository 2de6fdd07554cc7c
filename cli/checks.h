// The checks before work, with travik-cli's own English messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "shrink/job/job.h"
#include "shrink/job/job_args.h"

namespace travik::cli {

// "--max-width is required" or "... must be a whole number above 100, not ...".
std::string picture_limit_message(std::string_view option, const std::optional<std::string>& text);

// Throws UsageError when a name is "-": travik-cli never reads or writes the standard streams.
void reject_standard_streams(const std::vector<std::string>& names);

// The message of a problem found before work, about the given input and output paths.
std::string problem_message(ArgProblem problem, const std::string& input, const std::string& output,
                            const Options& options);

// INPUT OUTPUT after the checks shared with the window, with the stricter output rules of a
// program that nobody can ask again once the pictures are done. Throws UsageError.
JobArgs validated_single_job(const Options& options);

// --threads; throws UsageError.
JobOptions job_options(const Options& options);

// --ppi, or 0 (the box alone) without it; throws UsageError.
unsigned ppi_option(const Options& options);

// --target-size in bytes, or 0 (no target) without it; throws UsageError.
std::uint64_t target_option(const Options& options);

}  // namespace travik::cli

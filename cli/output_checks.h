// The checks of a batch's outputs before work: where each may be written, and that none destroys
// an input or another output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/plan.h"

namespace travik::cli {

namespace fs = std::filesystem;

// Each output where it may be written (with --in-place: the staging file beside the input and
// the backup), every one checked once. Throws UsageError.
void check_output_places(BatchPlan& plan, const Options& options);

// No output may be another book's input (unless replaced in place), nor two outputs alike, nor
// an existing file inside one of the input folders (input_folders: the folders given, as
// given). Paths are compared by a hash of their resolved, folded names. Throws UsageError.
void check_outputs_apart(const BatchPlan& plan, const std::vector<fs::path>& input_folders);

}  // namespace travik::cli

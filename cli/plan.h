// The form with many inputs: every workbook and where its result goes, checked before work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/folder_walk.h"
#include "shrink/job/job.h"

namespace travik::cli {

namespace fs = std::filesystem;

struct PlannedBook {
    fs::path input;
    std::string name;  // the input as shown in lines and in "file" (UTF-8)
    fs::path output;   // the result's place: in DIR, or the input itself with --in-place
    fs::path backup;   // with --in-place --backup
};

struct BatchPlan {
    std::vector<PlannedBook> books;
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
    unsigned ppi = 0;  // --ppi, 0 without
    std::uint64_t target = 0;  // --target-size in bytes, 0 without
    bool in_place = false;
    bool dry_run = false;
    bool preserve_time = false;
    unsigned jobs = 1;
    JobOptions job_options;  // the same for every job; the cancel flag is set when running
    // Sub-folders of the input folders that could not be read: reported, and the run fails.
    std::vector<UnreadableFolder> unreadable;
};

// Every workbook of the inputs, in the order given (a folder's in natural order of their paths
// below it), with every check that can be made before work. Throws UsageError.
BatchPlan plan_batch(const Options& options);

// The path with text inserted before its extension ("a/Book.xlsx", "_small": "a/Book_small.xlsx").
fs::path with_suffix(const fs::path& path, const std::string& suffix);

}  // namespace travik::cli

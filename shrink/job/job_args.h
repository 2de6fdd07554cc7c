// The checks that a job's arguments pass before any work starts, one set for the window and
// travik-cli. Each front end turns the problem code into its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shrink/job/job.h"

namespace travik {

namespace fs = std::filesystem;

enum class ArgProblem : std::uint8_t {
    input_missing,       // nothing at the input path
    input_not_file,      // a folder (even one named like a workbook), a device, ...
    input_not_workbook,  // the extension is not a workbook's
    output_empty,        // the output path is empty text
    same_file,           // the output names the input file
    width_invalid,       // not a whole number above MIN_PICTURE_LIMIT
    height_invalid,
    output_not_file,  // the output exists as a device, FIFO, socket or other special file
    output_too_long,  // the output, or the temporary files made beside it, too long a path
    // Only with OutputRules::require_writable_place:
    output_is_folder,
    output_folder_missing,
    output_folder_not_writable,
};

// Sizes must be above this.
inline constexpr std::int64_t MIN_PICTURE_LIMIT = 100;

// What the job adds to the output's name for its temporary files: ".tmp", and the ".XXXXXX"
// that the ZIP library adds to that.
inline constexpr std::size_t OUTPUT_TEMP_NAME_EXTRA = 11;

struct OutputRules {
    // Also refuse an output that is a folder, and one whose folder is missing or not writable.
    // Without it those are left to the job, which fails with the system's message.
    bool require_writable_place = false;
};

// A width or height as typed: the whole text apart from surrounding white space must be a
// decimal integer with an optional sign. Any Unicode decimal digit counts (full-width ones too)
// and single underscores may stand between digits. A value beyond the 64-bit range is clamped to
// it, which still exceeds every picture's size. Nothing for any other text.
std::optional<std::int64_t> parse_size(std::string_view utf8_text);

// The size if the text is one (parse_size) and above MIN_PICTURE_LIMIT.
std::optional<std::int64_t> parse_picture_limit(std::string_view utf8_text);

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view utf8_text);

// The input must be an existing regular file (or a link to one) with a workbook extension.
std::optional<ArgProblem> check_input(const fs::path& input);

// Whether the two paths name one file: after resolving links and dot segments, as the file
// system compares names, or as two names (hard links, a case-blind mount) of one existing file.
bool names_same_file(const fs::path& a, const fs::path& b);

// An existing output may only be a regular file or a symbolic link (which the new file
// replaces); the output and its temporary siblings must fit the file system's limits.
std::optional<ArgProblem> check_output(const fs::path& output, const OutputRules& rules = {});

// A job's arguments as the front end read them (paths already trimmed and normalised).
struct JobRequest {
    fs::path input;
    fs::path output;
    std::string width;
    std::string height;
    OutputRules rules;
};

// The job arguments, or the first problem, in this order: the input, an empty output, the
// same-file rule, the width, the height, the output.
std::variant<JobArgs, ArgProblem> check_job(const JobRequest& request);

}  // namespace travik

/*
 * Turns the text of the command line into checked values for a job and words what the user reads
 * when a check fails. A failed check throws UsageError, and where an option's value is at fault
 * the message quotes it as typed. validated_single_job runs its checks in a fixed order: the count
 * of names, the "-" names, the paths and picture limits through check_job, then the ppi. Thread
 * count, palette quality and target size are separate calls, so a caller that needs them makes
 * those as well. In ppi_option and target_option an option that was not given comes back as 0.
 */
#include "cli/checks.h"
#include "shrink/job/shown_limits.h"
#include "shrink/target/target.h"

#include <variant>

#include "shrink/platform.h"

namespace travik::cli {

// An absent option and an empty one differ: nullopt gives "is required", while an empty text is
// quoted as not "".
std::string picture_limit_message(std::string_view option, const std::optional<std::string>& text) {
    if (!text) {
        return std::string(option) + " is required";
    }
    return std::string(option) + " must be a whole number above 100, not \"" + *text + "\"";
}

// The match is exact, so "./-" passes and can still name a file called "-".
void reject_standard_streams(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name == "-") {
            throw UsageError{
                "'-' is not a file name here: travik-cli reads and writes files only, "
                "not standard input or output"};
        }
    }
}

// Only the width and height cases read options. A caller that asks about output problems alone may
// pass an empty Options, but with width_invalid that would always say "is required".
std::string problem_message(ArgProblem problem, const std::string& input, const std::string& output,
                            const Options& options) {
    switch (problem) {
        case ArgProblem::input_missing:
            return "the input file does not exist: " + input;
        case ArgProblem::input_not_file:
            return "the input is not a file: " + input;
        case ArgProblem::input_not_workbook:
            return "the input is not an Excel workbook (.xlsx, .xlsm, .xltx or .xltm): " + input;
        case ArgProblem::output_empty:
            return "the output path is empty";
        case ArgProblem::same_file:
            return "the output file must differ from the input file";
        case ArgProblem::width_invalid:
            return picture_limit_message("--max-width", options.max_width);
        case ArgProblem::height_invalid:
            return picture_limit_message("--max-height", options.max_height);
        case ArgProblem::output_not_file:
            return "the output exists and is not a regular file (a device, a pipe or a socket): " +
                   output;
        case ArgProblem::output_too_long:
            return "the output path is too long for the file system: " + output;
        case ArgProblem::output_is_folder:
            return "the output is a folder: " + output;
        case ArgProblem::output_folder_missing:
            return "the output folder does not exist: " + output;
        case ArgProblem::output_folder_not_writable:
            return "the output folder is not writable: " + output;
    }
    // Reached only by a value that none of the cases handles; a new ArgProblem needs its own case
    // to get a useful message.
    return "the arguments are wrong";
}

JobArgs validated_single_job(const Options& options) {
    // The count comes first because the names are read by index below. positional[2] is read only
    // when there are three or more, so for a, b, c, d the message names just c.
    if (options.positional.size() != 2) {
        throw UsageError{options.positional.size() < 2 ? "expected INPUT and OUTPUT"
                                                       : "expected only INPUT and OUTPUT, got \"" +
                                                             options.positional[2] + "\" as well"};
    }
    reject_standard_streams(options.positional);
    const std::string input_text = normalise_path_text(options.positional[0]);
    const std::string output_text = normalise_path_text(options.positional[1]);
    // A limit that was not given goes in as empty text. If check_job reports it, problem_message
    // looks at the optional in options again to tell "missing" from "wrong".
    const std::variant<JobArgs, ArgProblem> checked = check_job(
        {path_from_utf8(input_text), path_from_utf8(output_text), options.max_width.value_or(""),
         options.max_height.value_or(""), OutputRules{true}});
    if (const ArgProblem* problem = std::get_if<ArgProblem>(&checked)) {
        throw UsageError{problem_message(*problem, input_text, output_text, options)};
    }
    JobArgs job = std::get<JobArgs>(checked);
    // Read after check_job, so a wrong path or limit is reported before a wrong --ppi.
    job.ppi = ppi_option(options);
    return job;
}

unsigned ppi_option(const Options& options) {
    if (!options.ppi) {
        return 0;
    }
    const std::optional<std::int64_t> value = parse_whole_number(*options.ppi);
    // Text that is no number and a number out of range share one message. The range test also
    // keeps the cast below from losing bits, and MIN_PPI has to stay above 0, which means "not
    // given".
    if (!value || *value < MIN_PPI || *value > MAX_PPI) {
        throw UsageError{"--ppi must be a whole number from " + std::to_string(MIN_PPI) + " to " +
                         std::to_string(MAX_PPI) + ", not \"" + *options.ppi + "\""};
    }
    return static_cast<unsigned>(*value);
}

std::uint64_t target_option(const Options& options) {
    if (!options.target_size) {
        return 0;
    }
    const std::optional<std::uint64_t> bytes = parse_target_size(*options.target_size);
    if (!bytes) {
        throw UsageError{"--target-size must be a size such as 10MB, 7.3MB or 500KB (units of "
                         "1024), not \"" +
                         *options.target_size + "\""};
    }
    return *bytes;
}

// Options that were not given leave the defaults of JobOptions untouched.
JobOptions job_options(const Options& options) {
    JobOptions out;
    if (options.threads) {
        const std::optional<std::int64_t> value = parse_whole_number(*options.threads);
        if (!value || *value < 1 || *value > 1024) {
            throw UsageError{"--threads must be a whole number from 1 to 1024, not \"" +
                             *options.threads + "\""};
        }
        out.threads = static_cast<unsigned>(*value);
    }
    if (options.png_palette) {
        const std::optional<std::int64_t> value = parse_whole_number(*options.png_palette);
        if (!value || *value < 1 || *value > 100) {
            throw UsageError{"--png-palette quality must be a whole number from 1 to 100, not \"" +
                             *options.png_palette + "\""};
        }
        out.png_palette_quality = static_cast<unsigned>(*value);
    }
    return out;
}

}  // namespace travik::cli

/*
 * Turns parsed options into a BatchPlan, or throws UsageError before any workbook is worked on.
 * plan_batch drives the rest: option combinations first, then the numeric options, then the inputs
 * expanded into books, then the checks on their outputs. The job count comes last because it is
 * capped by the finished list of books. The folders found among the inputs are kept in a local
 * list beside the plan, since only the check that keeps outputs apart needs them.
 */
#include "cli/plan.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "cli/checks.h"
#include "cli/output_checks.h"
#include "shrink/job/batch_plan.h"
#include "shrink/job/job_args.h"
#include "shrink/job/natural_order.h"
#include "shrink/job/pool.h"
#include "shrink/platform.h"

namespace travik::cli {

namespace {

// A missing option and an unreadable value give different messages; the option's name is passed in
// so that both name the right limit.
std::int64_t picture_limit(const std::optional<std::string>& text, std::string_view option) {
    if (!text) {
        throw UsageError{std::string(option) + " is required"};
    }
    const std::optional<std::int64_t> value = parse_picture_limit(*text);
    if (!value) {
        throw UsageError{picture_limit_message(option, text)};
    }
    return *value;
}

// The result never exceeds the number of books: --jobs 8 with 3 books gives 3. It counts on books
// being at least 1, which planned_books ensures by throwing on an empty list.
unsigned job_count(const Options& options, std::size_t books) {
    if (!options.jobs) {
        return 1;
    }
    if (*options.jobs == "auto") {
        // With 8 cores, 12 books give 8 jobs and 2 books give 2. The inner max keeps the upper
        // bound from falling below the lower one, which std::clamp does not allow.
        return static_cast<unsigned>(
            std::clamp<std::size_t>(books, 1, std::max(1U, available_cores())));
    }
    const std::optional<std::int64_t> value = parse_whole_number(*options.jobs);
    if (!value || *value < 1 || *value > 1024) {
        throw UsageError{"--jobs must be a whole number from 1 to 1024 or \"auto\", not \"" +
                         *options.jobs + "\""};
    }
    return static_cast<unsigned>(std::min<std::int64_t>(*value, static_cast<std::int64_t>(books)));
}

bool has_folder_separator(const std::string& text) {
    return text.find('/') != std::string::npos || text.find('\\') != std::string::npos;
}

// The options that only work together, and the suffixes, before any file is looked at.
void check_option_combinations(const Options& options) {
    if (options.output_dir && options.in_place) {
        throw UsageError{"--output-dir and --in-place cannot be used together"};
    }
    if (options.suffix && !options.output_dir) {
        throw UsageError{"--suffix needs --output-dir"};
    }
    if (options.backup_suffix && !options.in_place) {
        throw UsageError{"--backup needs --in-place"};
    }
    if (options.positional.empty()) {
        throw UsageError{"expected at least one INPUT"};
    }
    const std::string suffix = options.suffix.value_or("");
    if (has_folder_separator(suffix)) {
        throw UsageError{"--suffix must not hold a folder separator: \"" + suffix + "\""};
    }
    const std::string backup_suffix = options.backup_suffix.value_or("");
    // value_or has turned an absent suffix into an empty one, so presence is tested again: no
    // --backup is fine, an empty suffix given with it is not.
    if (options.backup_suffix && (backup_suffix.empty() || has_folder_separator(backup_suffix))) {
        throw UsageError{"--backup=SUFFIX needs a suffix without folder separators, not \"" +
                         backup_suffix + "\""};
    }
    reject_standard_streams(options.positional);
}

// --output-dir, which must be an existing, writable folder.
std::optional<fs::path> checked_output_dir(const Options& options) {
    if (!options.output_dir) {
        return std::nullopt;
    }
    const std::string text = normalise_path_text(*options.output_dir);
    const fs::path output_dir = path_from_utf8(text);
    if (const std::optional<FolderProblem> problem = check_results_folder(output_dir)) {
        switch (*problem) {
            case FolderProblem::missing:
                throw UsageError{"the output folder does not exist: " + text};
            case FolderProblem::not_folder:
                throw UsageError{"the output folder is not a folder: " + text};
            case FolderProblem::not_writable:
                throw UsageError{"the output folder is not writable: " + text};
        }
    }
    return output_dir;
}

// Every workbook of the inputs and its output, in the order given; the folders given among the
// inputs, and the sub-folders of theirs that could not be read, go into the plan.
std::vector<PlannedBook> planned_books(const Options& options,
                                       const std::optional<fs::path>& output_dir,
                                       std::vector<fs::path>& input_folders, BatchPlan& plan) {
    const std::string suffix = options.suffix.value_or("");
    const std::optional<fs::path> resolved_dir =
        output_dir ? std::optional<fs::path>(resolve_path(*output_dir)) : std::nullopt;
    std::vector<PlannedBook> books;
    for (const std::string& argument : options.positional) {
        const std::string text = normalise_path_text(argument);
        const fs::path input = path_from_utf8(text);
        std::error_code ec;
        // With the error code a failed query does not throw; it reads as "not a folder", and the
        // path goes on to check_input below.
        if (fs::is_directory(input, ec)) {
            input_folders.push_back(input);
            FolderWorkbooks found = workbooks_in(input, options.recursive, resolved_dir);
            plan.unreadable.insert(plan.unreadable.end(), found.unreadable.begin(),
                                   found.unreadable.end());
            for (const fs::path& relative : found.books) {
                PlannedBook book;
                book.input = input / relative;
                book.name = path_to_utf8(book.input);
                // The path below the input folder is kept: with "_small", "in/a/Book.xlsx" goes to
                // "DIR/a/Book_small.xlsx".
                book.output = output_dir ? with_suffix(*output_dir / relative, suffix) : book.input;
                books.push_back(std::move(book));
            }
            continue;
        }
        if (const std::optional<ArgProblem> problem = check_input(input)) {
            throw UsageError{problem_message(*problem, text, {}, options)};
        }
        PlannedBook book;
        book.input = input;
        book.name = text;
        // A workbook given by itself keeps only its file name, so "x/Book.xlsx" and "y/Book.xlsx"
        // both map to "DIR/Book.xlsx"; check_outputs_apart refuses such a pair later.
        book.output = output_dir ? with_suffix(*output_dir / input.filename(), suffix) : input;
        books.push_back(std::move(book));
    }
    if (books.empty()) {
        throw UsageError{"no workbooks found in the inputs"};
    }
    return books;
}

}  // namespace

// Only the last extension is split off: "a/Book.v2.xlsx" becomes "a/Book.v2_small.xlsx". The parts
// are joined with +=, since / would put a separator between them.
fs::path with_suffix(const fs::path& path, const std::string& suffix) {
    fs::path name = path.stem();
    name += path_from_utf8(suffix);
    name += path.extension();
    return path.parent_path() / name;
}

BatchPlan plan_batch(const Options& options) {
    check_option_combinations(options);
    BatchPlan plan;
    plan.in_place = options.in_place;
    plan.dry_run = options.dry_run;
    plan.preserve_time = options.preserve_time;
    plan.max_width = picture_limit(options.max_width, "--max-width");
    plan.max_height = picture_limit(options.max_height, "--max-height");
    plan.ppi = ppi_option(options);
    plan.target = target_option(options);
    plan.job_options = job_options(options);
    std::vector<fs::path> input_folders;
    // checked_output_dir runs as an argument, so a bad output folder is reported before any input
    // is looked at.
    plan.books = planned_books(options, checked_output_dir(options), input_folders, plan);
    // This check may change the plan, so it comes before the one that only reads it.
    check_output_places(plan, options);
    check_outputs_apart(plan, input_folders);
    plan.jobs = job_count(options, plan.books.size());
    return plan;
}

}  // namespace travik::cli

#include "cli/plan.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "cli/checks.h"
#include "shrink/job/job_args.h"
#include "shrink/job/natural_order.h"
#include "shrink/job/pool.h"
#include "shrink/platform.h"

namespace travik::cli {

namespace {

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

unsigned job_count(const Options& options, std::size_t books) {
    if (!options.jobs) {
        return 1;
    }
    if (*options.jobs == "auto") {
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

// The workbooks in a folder, in natural order of their paths below it. Other files and
// folders named like workbooks are passed over; so is the output folder when it lies inside.
std::vector<fs::path> workbooks_in(const fs::path& folder, bool recursive,
                                   const std::optional<fs::path>& skip) {
    std::vector<std::pair<NaturalKey, fs::path>> found;
    std::error_code ec;
    auto take = [&](const fs::directory_entry& entry) {
        std::error_code entry_ec;  // a broken link is passed over, not a failure of the walk
        if (is_supported_workbook(entry.path()) && entry.is_regular_file(entry_ec)) {
            const fs::path relative = entry.path().lexically_relative(folder);
            const std::u8string generic = relative.generic_u8string();
            found.emplace_back(natural_sort_key(std::string(generic.begin(), generic.end())),
                               relative);
        }
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                            ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (skip && it->is_directory(entry_ec) && resolve_path(it->path()) == *skip) {
                it.disable_recursion_pending();
                continue;
            }
            take(*it);
        }
    } else {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            take(*it);
        }
    }
    if (ec) {
        throw UsageError{"cannot read the folder " + path_to_utf8(folder) + ": " + ec.message()};
    }
    return in_natural_order(std::move(found));
}

void check_output_place(const fs::path& output, const std::string& input_name) {
    if (const std::optional<ArgProblem> problem = check_output(output)) {
        throw UsageError{problem_message(*problem, input_name, path_to_utf8(output), Options{})};
    }
    std::error_code ec;
    if (fs::is_directory(output, ec)) {
        throw UsageError{"the output is a folder: " + path_to_utf8(output)};
    }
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
    std::error_code ec;
    if (!fs::exists(output_dir, ec)) {
        throw UsageError{"the output folder does not exist: " + text};
    }
    if (!fs::is_directory(output_dir, ec)) {
        throw UsageError{"the output folder is not a folder: " + text};
    }
    if (!folder_is_writable(output_dir)) {
        throw UsageError{"the output folder is not writable: " + text};
    }
    return output_dir;
}

// Every workbook of the inputs and its output, in the order given.
std::vector<PlannedBook> planned_books(const Options& options,
                                       const std::optional<fs::path>& output_dir) {
    const std::string suffix = options.suffix.value_or("");
    const std::optional<fs::path> resolved_dir =
        output_dir ? std::optional<fs::path>(resolve_path(*output_dir)) : std::nullopt;
    std::vector<PlannedBook> books;
    for (const std::string& argument : options.positional) {
        const std::string text = normalise_path_text(argument);
        const fs::path input = path_from_utf8(text);
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            for (const fs::path& relative : workbooks_in(input, options.recursive, resolved_dir)) {
                PlannedBook book;
                book.input = input / relative;
                book.name = path_to_utf8(book.input);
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
        book.output = output_dir ? with_suffix(*output_dir / input.filename(), suffix) : input;
        books.push_back(std::move(book));
    }
    if (books.empty()) {
        throw UsageError{"no workbooks found in the inputs"};
    }
    return books;
}

// With --in-place: the input's folder takes the staging file, and a backup never overwrites.
void check_in_place_book(PlannedBook& book, const Options& options) {
    const fs::path folder = book.input.has_parent_path() ? book.input.parent_path() : fs::path(".");
    if (!folder_is_writable(folder)) {
        throw UsageError{"the folder of " + book.name + " is not writable"};
    }
    fs::path staging = book.input;
    staging += ".tmp";
    check_output_place(staging, book.name);
    if (options.backup_suffix) {
        book.backup = book.input;
        book.backup += path_from_utf8(*options.backup_suffix);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(book.backup, ec))) {
            throw UsageError{"the backup exists already, and is never overwritten: " +
                             path_to_utf8(book.backup)};
        }
        check_output_place(book.backup, book.name);
    }
}

// No output may be another book's input (unless replaced in place), nor two outputs alike.
void check_outputs_apart(const BatchPlan& plan) {
    std::vector<fs::path> resolved_inputs;
    std::vector<fs::path> resolved_outputs;
    for (const PlannedBook& book : plan.books) {
        resolved_inputs.push_back(resolve_path(book.input));
        resolved_outputs.push_back(resolve_path(book.output));
    }
    for (std::size_t i = 0; i < plan.books.size(); ++i) {
        for (std::size_t k = 0; k < plan.books.size(); ++k) {
            const bool same = k == i ? names_same_file(plan.books[i].output, plan.books[k].input)
                                     : same_path_names(resolved_outputs[i], resolved_inputs[k]);
            if (!plan.in_place && same) {
                throw UsageError{"the output file must differ from the input file: " +
                                 plan.books[k].name};
            }
            if (k > i && same_path_names(resolved_outputs[i], resolved_outputs[k])) {
                throw UsageError{plan.books[i].name + " and " + plan.books[k].name +
                                 " would both write " + path_to_utf8(plan.books[i].output)};
            }
        }
    }
}

}  // namespace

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
    plan.books = planned_books(options, checked_output_dir(options));
    for (PlannedBook& book : plan.books) {
        if (plan.in_place) {
            check_in_place_book(book, options);
        } else {
            check_output_place(book.output, book.name);
        }
    }
    check_outputs_apart(plan);
    plan.jobs = job_count(options, plan.books.size());
    return plan;
}

}  // namespace travik::cli

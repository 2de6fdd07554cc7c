/*
 * Checks, before a batch starts, that its results can be written and that writing them destroys no
 * input and no other result. check_output_places looks at each book alone and, for a run in place
 * with a backup suffix, also fills in the book's backup path. check_outputs_apart compares the
 * books with each other and with the input folders, using keys made from resolved paths so that
 * different spellings of one place meet. Both stop at the first problem by throwing UsageError.
 */
#include "cli/output_checks.h"

#include <optional>
#include <system_error>
#include <unordered_map>

#include "cli/checks.h"
#include "shrink/job/batch_plan.h"
#include "shrink/job/job_args.h"
#include "shrink/platform.h"

namespace travik::cli {

namespace {

// Returning means the place is accepted, so a new PlaceProblem needs a case of its own here. The
// empty Options is enough because the two messages built with it use only the paths.
void check_output_place(const fs::path& output, const std::string& input_name) {
    const std::optional<PlaceFailure> failure = check_result_place(output);
    if (!failure) {
        return;
    }
    const std::string shown = path_to_utf8(output);
    switch (failure->problem) {
        case PlaceProblem::not_file:
            throw UsageError{
                problem_message(ArgProblem::output_not_file, input_name, shown, Options{})};
        case PlaceProblem::too_long:
            throw UsageError{
                problem_message(ArgProblem::output_too_long, input_name, shown, Options{})};
        case PlaceProblem::is_folder:
            throw UsageError{"the output is a folder: " + shown};
        case PlaceProblem::folder_not_writable:
            throw UsageError{"the output folder is not writable: " + path_to_utf8(failure->path)};
    }
}

// With --in-place: the input's folder takes the file that the new version is written to before
// it replaces the workbook, and a backup never overwrites.
void check_in_place_book(PlannedBook& book, const Options& options) {
    // += extends the file name where /= would go one level down: book.xlsx gives book.xlsx.tmp in
    // the same folder.
    fs::path staging = book.input;
    staging += ".tmp";
    if (const std::optional<PlaceFailure> failure = check_result_place(staging)) {
        const std::string where = book.name +
                                  " cannot be replaced in place: " + path_to_utf8(staging) +
                                  ", where its new version is written first, ";
        // Three cases finish the sentence begun in where; the folder case stands alone, as its
        // fault is not in the .tmp name.
        switch (failure->problem) {
            case PlaceProblem::folder_not_writable:
                throw UsageError{"the folder of " + book.name + " is not writable"};
            case PlaceProblem::is_folder:
                throw UsageError{where + "is a folder"};
            case PlaceProblem::too_long:
                throw UsageError{where + "is too long a path for the file system"};
            case PlaceProblem::not_file:
                throw UsageError{where + "is not a regular file"};
        }
    }
    // The suffix goes after the whole name, so book.xlsx with .bak is kept as book.xlsx.bak.
    // Without a suffix the backup path is left as it was.
    if (options.backup_suffix) {
        book.backup = book.input;
        book.backup += path_from_utf8(*options.backup_suffix);
        if (backup_taken(book.backup)) {
            throw UsageError{"the backup exists already, and is never overwritten: " +
                             path_to_utf8(book.backup)};
        }
        check_output_place(book.backup, book.name);
    }
}

// An existing file at output inside one of the input folders, which the run would destroy:
// the books of such a folder (the output folder among them) are not all the run's own.
void check_not_inside_inputs(const PlannedBook& book, const fs::path& resolved_output,
                             const std::unordered_map<std::string, std::size_t>& folders,
                             const std::vector<fs::path>& input_folders) {
    // Climbs from the file's own folder to the root and looks up each folder on the way. With
    // /data as an input, /data/out/a.xlsx misses at /data/out and is refused at /data. The path
    // must be resolved already, because parent_path works on the text alone.
    for (fs::path folder = resolved_output.parent_path();; folder = folder.parent_path()) {
        if (const auto found = folders.find(path_name_key(folder)); found != folders.end()) {
            throw UsageError{book.name + " would replace " + path_to_utf8(book.output) +
                             ", a file inside the input folder " +
                             path_to_utf8(input_folders[found->second])};
        }
        // Comes after the lookup so that the root is compared too. A root is its own parent, and a
        // relative path ends up empty; without both tests the loop would not end.
        if (folder == folder.parent_path() || folder.empty()) {
            return;
        }
    }
}

// resolve_path for many files in few folders: each folder is resolved once. A file that is
// itself a link is resolved whole, since its target may lie anywhere.
class PathResolver {
  public:
    fs::path operator()(const fs::path& path) {
        std::error_code ec;
        const fs::path name = path.filename();
        // An empty name, "." or ".." is not a file name that can be joined to a resolved parent,
        // so such a path is resolved whole.
        if (name.empty() || name == "." || name == ".." ||
            fs::is_symlink(fs::symlink_status(path, ec))) {
            return resolve_path(path);
        }
        const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
        // try_emplace tells whether the folder is new, and only then is it resolved: 500 plain
        // files in one folder cost one resolve_path for it. Answers are kept for the resolver's
        // lifetime, so the folders must not change meanwhile.
        auto [found, added] = folders_.try_emplace(parent.native());
        if (added) {
            found->second = resolve_path(parent);
        }
        return found->second / name;
    }

  private:
    std::unordered_map<fs::path::string_type, fs::path> folders_;
};

}  // namespace

// The plan is not const because check_in_place_book stores the backup path in the book.
void check_output_places(BatchPlan& plan, const Options& options) {
    for (PlannedBook& book : plan.books) {
        if (plan.in_place) {
            check_in_place_book(book, options);
        } else {
            check_output_place(book.output, book.name);
        }
    }
}

void check_outputs_apart(const BatchPlan& plan, const std::vector<fs::path>& input_folders) {
    PathResolver resolve;
    std::unordered_map<std::string, std::size_t> folders;
    for (std::size_t i = 0; i < input_folders.size(); ++i) {
        // emplace keeps the first entry, so a folder given twice is reported as it was first
        // written.
        folders.emplace(path_name_key(resolve_path(input_folders[i])), i);
    }
    std::vector<std::string> input_keys;
    std::unordered_map<std::string, std::size_t> inputs;
    for (std::size_t i = 0; i < plan.books.size(); ++i) {
        // input_keys runs parallel to plan.books; the loop below relies on the shared index.
        input_keys.push_back(path_name_key(resolve(plan.books[i].input)));
        inputs.emplace(input_keys.back(), i);
    }
    std::vector<fs::path> resolved_outputs;
    for (const PlannedBook& book : plan.books) {
        resolved_outputs.push_back(resolve(book.output));
    }
    // Reported where the later of the two comes, after that book's own checks.
    const auto alike = first_alike(resolved_outputs);
    for (std::size_t i = 0; i < plan.books.size(); ++i) {
        const PlannedBook& book = plan.books[i];
        const fs::path& resolved = resolved_outputs[i];
        const std::string key = path_name_key(resolved);
        // A run in place is meant to replace its inputs, so these comparisons are skipped; the
        // test for two books with one output still applies.
        if (!plan.in_place) {
            std::error_code ec;
            const bool exists = fs::exists(fs::symlink_status(book.output, ec));
            // The same name, or another name of the same file (a hard link).
            const bool own = key == input_keys[i] ||
                             (exists && fs::equivalent(book.output, book.input, ec) && !ec);
            const auto input = inputs.find(key);
            // Refuses an output that is this book's own input or the input of another book in the
            // plan. The iterator is read in the message only when own is false, and then the
            // second condition has shown it to be valid.
            if (own || (input != inputs.end() && input->second != i)) {
                throw UsageError{"the output file must differ from the input file: " +
                                 (own ? book.name : plan.books[input->second].name)};
            }
            // Only an existing file can be lost, so a new name inside an input folder is allowed.
            if (exists) {
                check_not_inside_inputs(book, resolved, folders, input_folders);
            }
        }
        // If books 1 and 3 share an output, this throws at i = 3, once books 0 to 3 have passed
        // the tests above.
        if (alike && alike->second == i) {
            const PlannedBook& earlier = plan.books[alike->first];
            throw UsageError{earlier.name + " and " + book.name + " would both write " +
                             path_to_utf8(earlier.output)};
        }
    }
}

}  // namespace travik::cli

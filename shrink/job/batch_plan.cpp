/*
 * Works out where each book of a batch will write and stops at the first problem. plan_books
 * checks the results folder, then every input, then whether two derived names coincide, and only
 * after that walks the books in list order, finding each a free name and checking that place.
 * Names handed out along the way are held in one Claims object, because the files they stand for
 * are not on disk yet and a look at the folder would call them free. Problems come back as values,
 * and a failure discards whatever was planned before it.
 */
#include "shrink/job/batch_plan.h"

#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "shrink/job/book_result.h"
#include "shrink/job/job_args.h"
#include "shrink/platform.h"
#include "texts/product.h"

namespace travik {

namespace {

bool exists_at(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing; a plain
    // exists on the path would follow it and call the name free.
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path derived_name(const fs::path& input) {
    fs::path name = input.stem();
    // += joins text without a separator, where /= would start a new path component. Only the last
    // extension is split off, so "a.b.xlsx" keeps "a.b" before the suffix.
    name += path_from_utf8(OUTPUT_NAME_SUFFIX);
    name += input.extension();
    return name;
}

fs::path folder_of(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// The deepest folder on the way to path that exists already: where new folders would be made.
fs::path deepest_existing(fs::path folder) {
    std::error_code ec;
    // With only /data present, /data/a/b climbs to /data. The comparison with the parent ends the
    // loop at a root, which is its own parent.
    while (!folder.empty() && !fs::exists(folder, ec) && folder.has_parent_path() &&
           folder.parent_path() != folder) {
        folder = folder.parent_path();
    }
    return folder.empty() ? fs::path(".") : folder;
}

// Names claimed by earlier books of the plan, compared as the file system compares names.
class Claims {
  public:
    bool taken(const fs::path& path) const {
        if (exists_at(path)) {
            return true;
        }
        // Claims are stored resolved, so the candidate must be resolved too, or two spellings of
        // one path would look like different files.
        const fs::path resolved = resolve_path(path);
        for (const fs::path& claimed : claimed_) {
            if (same_path_names(claimed, resolved)) {
                return true;
            }
        }
        return false;
    }
    void claim(const fs::path& path) { claimed_.push_back(resolve_path(path)); }

  private:
    std::vector<fs::path> claimed_;
};

std::optional<PlanFailure> check_place(std::size_t index, const fs::path& output) {
    const std::optional<PlaceFailure> failure = check_result_place(output);
    if (!failure) {
        return std::nullopt;
    }
    // Only one book is concerned here, so its index fills both book and other. A folder in the way
    // is reported like a device or pipe, as output_not_file.
    switch (failure->problem) {
        case PlaceProblem::too_long:
            return PlanFailure{PlanProblem::output_too_long, index, index, output};
        case PlaceProblem::not_file:
        case PlaceProblem::is_folder:
            break;
        case PlaceProblem::folder_not_writable:
            return PlanFailure{PlanProblem::folder_not_writable, index, index, failure->path};
    }
    return PlanFailure{PlanProblem::output_not_file, index, index, output};
}

// The derived output of each book before free names are looked for: two alike are refused.
std::optional<PlanFailure> wanted_outputs(const std::vector<ListedBook>& books, ResultPlace place,
                                          const fs::path& folder, std::vector<fs::path>& wanted) {
    std::vector<fs::path> resolved;
    for (std::size_t i = 0; i < books.size(); ++i) {
        const fs::path& input = books[i].input;
        const fs::path name = derived_name(input.filename());
        // For a file given alone, below is empty and the name lands directly in the chosen folder.
        // With below "2024/q1" it lands in folder/2024/q1.
        wanted.push_back(place == ResultPlace::folder ? folder / books[i].below / name
                                                      : folder_of(input) / name);
        // Kept in step with wanted, so an index found in one is valid in the other.
        resolved.push_back(resolve_path(wanted.back()));
    }
    if (const auto alike = first_alike(resolved)) {
        return PlanFailure{PlanProblem::same_output, alike->first, alike->second,
                           wanted[alike->second]};
    }
    return std::nullopt;
}

std::optional<PlanFailure> plan_replace(std::size_t index, const fs::path& input, Claims& claims,
                                        PlannedBook& book) {
    // Beside the file a link leads to, which is the one replaced.
    fs::path staging = real_file(input);
    staging += ".tmp";
    // For "book.xlsx" the staging name is "book.xlsx.tmp", and if that is taken, "book.xlsx
    // (2).tmp".
    book.output = next_free_name(staging, [&](const fs::path& p) { return claims.taken(p); });
    claims.claim(book.output);
    // Built from the input as listed, so for a link the backup sits beside the link while the
    // staging file sits beside its target. Unlike staging, a taken backup name gets no numbered
    // alternative: the plan fails.
    book.backup = input;
    book.backup += path_from_utf8(BACKUP_SUFFIX);
    if (backup_taken(book.backup)) {
        return PlanFailure{PlanProblem::backup_exists, index, index, book.backup};
    }
    if (std::optional<PlanFailure> failure = check_place(index, book.backup)) {
        return failure;
    }
    return check_place(index, book.output);
}

}  // namespace

std::optional<FolderProblem> check_results_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        return FolderProblem::missing;
    }
    if (!fs::is_directory(folder, ec)) {
        return FolderProblem::not_folder;
    }
    if (!folder_is_writable(folder)) {
        return FolderProblem::not_writable;
    }
    return std::nullopt;
}

std::optional<PlaceFailure> check_result_place(const fs::path& output) {
    if (const std::optional<ArgProblem> problem = check_output(output)) {
        return PlaceFailure{*problem == ArgProblem::output_too_long ? PlaceProblem::too_long
                                                                    : PlaceProblem::not_file,
                            output};
    }
    std::error_code ec;
    if (fs::is_directory(output, ec)) {
        return PlaceFailure{PlaceProblem::is_folder, output};
    }
    // The output's folder may not exist yet, so the nearest existing ancestor is judged. That
    // ancestor can turn out to be a plain file, hence the is_directory test.
    const fs::path folder = deepest_existing(folder_of(output));
    if (!fs::is_directory(folder, ec) || !folder_is_writable(folder)) {
        return PlaceFailure{PlaceProblem::folder_not_writable, folder};
    }
    return std::nullopt;
}

bool backup_taken(const fs::path& backup) {
    return exists_at(backup);
}

std::optional<std::pair<std::size_t, std::size_t>> first_alike(
    const std::vector<fs::path>& resolved) {
    // Hashed keys: a batch of thousands is checked in one pass.
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        // emplace leaves an existing entry alone, so earlier holds the first index with that key:
        // for a, b, a, b the result is (0, 2).
        const auto [earlier, added] = seen.emplace(path_name_key(resolved[i]), i);
        if (!added) {
            return std::pair{earlier->second, i};
        }
    }
    return std::nullopt;
}

fs::path next_free_name(const fs::path& wanted, const std::function<bool(const fs::path&)>& taken) {
    if (!taken(wanted)) {
        return wanted;
    }
    const fs::path folder = wanted.parent_path();
    const std::string stem = path_to_utf8(wanted.stem());
    const std::string extension = path_to_utf8(wanted.extension());
    // Ends only when taken reports a free name, so a predicate that always answers true would loop
    // forever.
    for (unsigned n = 2;; ++n) {
        const fs::path candidate =
            folder / path_from_utf8(stem + " (" + std::to_string(n) + ")" + extension);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

std::variant<std::vector<PlannedBook>, PlanFailure> plan_books(const std::vector<ListedBook>& books,
                                                               ResultPlace place,
                                                               const fs::path& folder) {
    if (place == ResultPlace::folder) {
        if (const std::optional<FolderProblem> problem = check_results_folder(folder)) {
            // The problem concerns the whole batch, so the book indexes are just 0. Missing and
            // not-a-folder share one problem.
            return PlanFailure{*problem == FolderProblem::not_writable
                                   ? PlanProblem::results_folder_not_writable
                                   : PlanProblem::folder_missing,
                               0, 0, folder};
        }
    }
    for (std::size_t i = 0; i < books.size(); ++i) {
        if (check_input(books[i].input)) {
            return PlanFailure{PlanProblem::input_gone, i, i, books[i].input};
        }
    }
    std::vector<fs::path> wanted;
    // With replace, wanted stays empty and must not be indexed below.
    if (place != ResultPlace::replace) {
        if (std::optional<PlanFailure> failure = wanted_outputs(books, place, folder, wanted)) {
            return *failure;
        }
    }
    Claims claims;
    std::vector<PlannedBook> planned;
    for (std::size_t i = 0; i < books.size(); ++i) {
        PlannedBook book;
        book.input = books[i].input;
        std::optional<PlanFailure> failure;
        if (place == ResultPlace::replace) {
            failure = plan_replace(i, book.input, claims, book);
        } else {
            // If "A.xlsx" is on disk, its book gets "A (2).xlsx"; a later book that wants "A
            // (2).xlsx" itself then finds it claimed and gets "A (2) (2).xlsx".
            book.output =
                next_free_name(wanted[i], [&](const fs::path& p) { return claims.taken(p); });
            claims.claim(book.output);
            if (book.output != wanted[i]) {
                book.taken = wanted[i];
            }
            // Checked on the final name, since an added " (2)" makes the path longer than the
            // wanted one.
            failure = check_place(i, book.output);
        }
        if (failure) {
            return *failure;
        }
        planned.push_back(std::move(book));
    }
    return planned;
}

}  // namespace travik

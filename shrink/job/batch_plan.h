// Where the results of many workbooks go, worked out and checked before any work starts, so
// that a problem is reported before the first picture and names the workbook it concerns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace travik {

namespace fs = std::filesystem;

enum class ResultPlace : std::uint8_t {
    beside,   // the derived name in the input's own folder
    folder,   // the derived name in a chosen folder, below it as below the folder it came from
    replace,  // over the input, the original kept under a backup name beside it
};

struct ListedBook {
    fs::path input;
    fs::path below;  // its folder below the folder it was found in; empty for a file given alone
};

struct PlannedBook {
    fs::path input;
    // Where the job writes: the result itself, or with replace a free staging name beside the
    // input that is renamed over it once the result is known to be smaller.
    fs::path output;
    fs::path backup;  // replace only
    // The derived name when a file there already exists and output is the next free name
    // instead; empty otherwise. Never with replace.
    fs::path taken;
};

enum class PlanProblem : std::uint8_t {
    input_gone,                   // no longer an existing workbook file
    folder_missing,               // the chosen folder does not exist or is not a folder
    results_folder_not_writable,  // the chosen folder, for every book
    folder_not_writable,          // path: the folder where this book's result would go
    output_not_file,              // a device, pipe or socket where the result would go
    output_too_long,              // path: the output
    same_output,                  // book and other would both write path
    backup_exists,                // path: the backup, which is never overwritten
};

struct PlanFailure {
    PlanProblem problem;
    std::size_t book = 0;
    std::size_t other = 0;
    fs::path path;
};

// The checks of a batch's results before work, one set for the window's list and travik-cli's
// batches; each turns the problems into its own texts.

enum class FolderProblem : std::uint8_t { missing, not_folder, not_writable };

// The folder chosen for the results must be an existing folder that this user can write.
std::optional<FolderProblem> check_results_folder(const fs::path& folder);

enum class PlaceProblem : std::uint8_t {
    not_file,             // a device, pipe or socket is there (check_output)
    too_long,             // the path, or the temporary files beside it, too long (check_output)
    is_folder,            // a folder is there
    folder_not_writable,  // the deepest folder on the way that exists, where folders are made
};

struct PlaceFailure {
    PlaceProblem problem;
    fs::path path;  // the output; for folder_not_writable the folder
};

// Whether one result (or a backup, or a staging file) may be written at output.
std::optional<PlaceFailure> check_result_place(const fs::path& output);

// A backup is never written over: anything there, a dangling link too, refuses it.
bool backup_taken(const fs::path& backup);

// The first later path that names the same file as an earlier one as the file system compares
// names, as (earlier, later); resolved: paths made absolute with resolve_path.
std::optional<std::pair<std::size_t, std::size_t>> first_alike(
    const std::vector<fs::path>& resolved);

// What is added to the input's file name for its backup.
inline constexpr std::string_view BACKUP_SUFFIX = ".bak";

// Every book's output (and backup), or the first problem. Existing files are never written
// over: a result whose derived name is taken goes to the next free name.
std::variant<std::vector<PlannedBook>, PlanFailure> plan_books(const std::vector<ListedBook>& books,
                                                               ResultPlace place,
                                                               const fs::path& folder);

// The wanted path when taken() says it is free, else the first free of "stem (2).ext",
// "stem (3).ext", ...
fs::path next_free_name(const fs::path& wanted, const std::function<bool(const fs::path&)>& taken);

}  // namespace travik

// Where the results of many workbooks go, worked out and checked before any work starts, so
// that a problem is reported before the first picture and names the workbook it concerns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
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
    input_gone,           // no longer an existing workbook file
    folder_missing,       // the chosen folder does not exist or is not a folder
    folder_not_writable,  // path: the folder
    output_not_file,      // a device, pipe or socket where the result would go
    output_too_long,      // path: the output
    same_output,          // book and other would both write path
    backup_exists,        // path: the backup, which is never overwritten
};

struct PlanFailure {
    PlanProblem problem;
    std::size_t book = 0;
    std::size_t other = 0;
    fs::path path;
};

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

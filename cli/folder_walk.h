// The workbooks found in a folder given as an input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace travik::cli {

namespace fs = std::filesystem;

// A sub-folder that could not be read, with the system's reason.
struct UnreadableFolder {
    std::string name;  // as shown: the input folder's path as given, then the path below it
    std::string reason;
};

struct FolderWorkbooks {
    std::vector<fs::path> books;  // relative to the folder, in natural order of those paths
    std::vector<UnreadableFolder> unreadable;
};

// The workbooks in folder, and with recursive in its sub-folders too, passing over skip (the
// output folder, resolved) and other files and folders named like workbooks. Throws UsageError
// when the folder itself cannot be read.
FolderWorkbooks workbooks_in(const fs::path& folder, bool recursive,
                             const std::optional<fs::path>& skip);

}  // namespace travik::cli

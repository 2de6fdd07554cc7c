#include "cli/folder_walk.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "cli/arguments.h"
#include "shrink/job/job.h"
#include "shrink/job/natural_order.h"
#include "shrink/platform.h"

namespace travik::cli {

namespace {

struct Walk {
    const fs::path& top;
    bool recursive;
    const std::optional<fs::path>& skip;
    std::vector<std::pair<NaturalKey, fs::path>> found;
    std::vector<std::pair<NaturalKey, UnreadableFolder>> unreadable;
    std::vector<fs::path> folders;  // still to be read
};

NaturalKey key_of(const fs::path& relative) {
    const std::u8string generic = relative.generic_u8string();
    return natural_sort_key(std::string(generic.begin(), generic.end()));
}

void take(Walk& walk, const fs::directory_entry& entry) {
    std::error_code ec;
    // A link to a folder is not followed, so that a loop cannot be walked for ever.
    if (walk.recursive && entry.symlink_status(ec).type() == fs::file_type::directory) {
        if (!walk.skip || resolve_path(entry.path()) != *walk.skip) {
            walk.folders.push_back(entry.path());
        }
        return;
    }
    // A broken link is passed over, not a failure of the walk.
    if (is_supported_workbook(entry.path()) && entry.is_regular_file(ec)) {
        const fs::path relative = entry.path().lexically_relative(walk.top);
        walk.found.emplace_back(key_of(relative), relative);
    }
}

// Reads one folder; a sub-folder that cannot be read is noted, the input folder fails the plan.
void read_folder(Walk& walk, const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        take(walk, *it);
    }
    if (!ec) {
        return;
    }
    if (folder == walk.top) {
        throw UsageError{"cannot read the folder " + path_to_utf8(folder) + ": " + ec.message()};
    }
    walk.unreadable.emplace_back(key_of(folder.lexically_relative(walk.top)),
                                 UnreadableFolder{path_to_utf8(folder), ec.message()});
}

}  // namespace

FolderWorkbooks workbooks_in(const fs::path& folder, bool recursive,
                             const std::optional<fs::path>& skip) {
    Walk walk{folder, recursive, skip, {}, {}, {folder}};
    while (!walk.folders.empty()) {
        const fs::path next = std::move(walk.folders.back());
        walk.folders.pop_back();
        read_folder(walk, next);
    }
    std::stable_sort(walk.unreadable.begin(), walk.unreadable.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    FolderWorkbooks out{in_natural_order(std::move(walk.found)), {}};
    for (auto& [key, unreadable] : walk.unreadable) {
        out.unreadable.push_back(std::move(unreadable));
    }
    return out;
}

}  // namespace travik::cli

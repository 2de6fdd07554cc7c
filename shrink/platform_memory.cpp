// The memory limits that the system sets this process, as the platform tells them.
#include "shrink/platform.h"

#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace travik {

namespace {

#ifndef _WIN32
// A stream that failed to open yields no characters, so the result is an empty string and no
// exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The braces fill ControlGroupMemory by position, so they must follow the order of its fields.
ControlGroupMemory read_group(const fs::path& folder, bool version1) {
    if (version1) {
        return {read_text(folder / "memory.limit_in_bytes"),
                read_text(folder / "memory.usage_in_bytes"), read_text(folder / "memory.stat"),
                true};
    }
    return {read_text(folder / "memory.max"), read_text(folder / "memory.current"),
            read_text(folder / "memory.stat"), false};
}

// The group's folder under base: the membership line's path is absolute within the hierarchy.
fs::path group_folder(const fs::path& base, const std::string& path) {
    // The leading slash has to go, since joining an absolute path would discard base: "/a/b" gives
    // base/a/b, and "/" alone gives base.
    const std::size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? base : base / path.substr(start);
}
#endif

}  // namespace

std::vector<ControlGroupMemory> memory_control_groups(const fs::path& membership,
                                                      const fs::path& root) {
    std::vector<ControlGroupMemory> groups;
#ifndef _WIN32
    // Lines of "id:controllers:path"; version 2 has no controllers named.
    std::ifstream lines(membership);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        // Without a first colon, npos + 1 wraps to 0 and this searches from the line's start; the
        // check below skips such a line either way.
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            // A parent's limit binds its children too: from the group itself up to the root.
            const fs::path top = root.lexically_normal();
            for (fs::path folder = group_folder(root, path).lexically_normal();;
                 folder = folder.parent_path()) {
                groups.push_back(read_group(folder, false));
                // With root /sys/fs/cgroup and path /a/b, the loop reads a/b, a and the root, then
                // stops. The length test ends the climb when ".." segments lead outside root:
                // /../x becomes /sys/fs/x, shorter than root, so no parent of it is read.
                if (folder == top || folder == folder.parent_path() ||
                    folder.native().size() <= top.native().size()) {
                    break;
                }
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            // The added commas make the test match whole names only: "cpu,memory" is searched as
            // ",cpu,memory,".
            groups.push_back(read_group(group_folder(root / "memory", path), true));
        }
    }
#else
    (void)membership;
    (void)root;
#endif
    return groups;
}

std::optional<std::uint64_t> address_space_limit() {
#ifndef _WIN32
    rlimit limit{};
    // The soft limit is the one enforced; a failed call counts as no limit.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<std::uint64_t>(limit.rlim_cur);
    }
#endif
    return std::nullopt;
}

std::uint64_t mapped_bytes() {
#ifndef _WIN32
    std::uint64_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    const long page = sysconf(_SC_PAGESIZE);
    // The first field of statm is the total size in pages: 1000 pages of 4096 bytes give 4096000.
    // When it cannot be read, the result is 0.
    if (statm >> pages && page > 0) {
        return pages * static_cast<std::uint64_t>(page);
    }
#endif
    return 0;
}

void limit_allocator_arenas() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace travik

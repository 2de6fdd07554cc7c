/*
 * Checks how much memory a Linux control group still leaves to a process. The first test passes
 * the texts of the group's files straight to the calculation. The second builds a small tree of
 * such files on disk, has the process's groups looked up in it, and takes the least of what they
 * leave, so that the tightest limit decides.
 */
#include "shrink/job/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

constexpr std::uint64_t MB = std::uint64_t{1} << 20;

std::string number(std::uint64_t value) {
    return std::to_string(value) + "\n";
}

// Regression: the page cache that a group's processes had read counted as used memory, so in a
// 1 GiB group after 850 MB of reading a picture that fits failed for want of memory.
TEST(memory_budget, a_control_group_leaves_its_limit_less_what_the_kernel_cannot_drop) {
    struct Case {
        const char* name;
        ControlGroupMemory group;
        std::optional<std::uint64_t> left;
    };
    // Here 891289600 bytes are 850 MB and 94371840 are 90 MB. Of a usage of 940 MB, the 850 MB of
    // inactive file cache can be dropped, which leaves 90 MB really used.
    const std::string v2_stat = "anon 94371840\nfile 891289600\nkernel 4194304\n"
                                "active_anon 94371840\ninactive_anon 0\n"
                                "active_file 0\ninactive_file 891289600\n";
    // The group's own inactive_file is 1 MB and the total with its children 850 MB. Taking the
    // wrong line would leave 1024 - 939 = 85 MB instead of 934 MB.
    const std::string v1_stat = "cache 891289600\nrss 94371840\ninactive_file 1048576\n"
                                "hierarchical_memory_limit 9223372036854771712\n"
                                "total_cache 891289600\ntotal_inactive_file 891289600\n";
    // Each group lists its limit, usage, statistics and whether it is version 1. Both subtractions
    // stop at zero, since unsigned values would wrap: 850 MB of cache against 10 MB of usage
    // counts as nothing used, and 200 MB used of 100 MB leaves 0.
    const Case cases[] = {
        {"version 2", {number(1024 * MB), number(940 * MB), v2_stat, false},
         1024 * MB - (940 * MB - 850 * MB)},
        {"version 2 without a limit", {"max\n", number(940 * MB), v2_stat, false}, std::nullopt},
        {"version 2 without memory.stat", {number(1024 * MB), number(940 * MB), "", false},
         84 * MB},
        {"version 1 counts its children's cache too",
         {number(1024 * MB), number(940 * MB), v1_stat, true}, 1024 * MB - 90 * MB},
        {"version 1 unlimited", {"9223372036854771712\n", number(940 * MB), v1_stat, true},
         std::nullopt},
        {"version 1 under a parent's limit",
         {"9223372036854771712\n", number(940 * MB),
          "total_inactive_file 891289600\nhierarchical_memory_limit 2147483648\n", true},
         2048 * MB - 90 * MB},
        {"more cache than usage", {number(1024 * MB), number(10 * MB), v2_stat, false},
         1024 * MB},
        {"used beyond the limit", {number(100 * MB), number(200 * MB), "", false}, 0},
        {"unreadable texts", {"lots\n", "", "inactive_file many\n", false}, std::nullopt},
        {"an unreadable usage counts as none", {number(100 * MB), "", "", false}, 100 * MB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means that no limit is known, which is not the same as a limit with 0
        // bytes left.
        EXPECT_EQ(control_group_memory_left(c.group), c.left);
    }
}

#ifndef _WIN32
// The groups are read from the process's own up to the root, so that a parent's limit counts.
TEST(memory_budget, the_groups_of_a_process_are_its_own_and_their_parents) {
    testing::ScratchDir dir;
    const fs::path root = dir / "cgroup";
    fs::create_directories(root / "memory/box/job");
    fs::create_directories(root / "user.slice/app.scope");
    testing::write_bytes(root / "user.slice/memory.max", "1073741824\n");
    testing::write_bytes(root / "user.slice/memory.current", "536870912\n");
    testing::write_bytes(root / "user.slice/memory.stat", "inactive_file 268435456\n");
    testing::write_bytes(root / "user.slice/app.scope/memory.max", "max\n");
    testing::write_bytes(root / "memory/box/job/memory.limit_in_bytes", "2147483648\n");
    testing::write_bytes(root / "memory/box/job/memory.usage_in_bytes", "1073741824\n");
    // The memory line leads to memory/box/job under the root and the line starting with 0:: to
    // user.slice/app.scope. The pids line adds no group.
    testing::write_bytes(dir / "self", "5:memory:/box/job\n4:pids:/box\n0::/user.slice/app.scope\n");

    const std::vector<ControlGroupMemory> groups = memory_control_groups(dir / "self", root);

    ASSERT_EQ(groups.size(), 4U);  // v1: its own group; v2: the scope, the slice and the root
    EXPECT_TRUE(groups[0].version1);
    EXPECT_EQ(groups[0].limit, "2147483648\n");
    EXPECT_EQ(groups[0].usage, "1073741824\n");
    EXPECT_EQ(groups[1].limit, "max\n");
    EXPECT_EQ(groups[2].limit, "1073741824\n");
    EXPECT_EQ(groups[2].stat, "inactive_file 268435456\n");
    EXPECT_EQ(groups[3].limit, "");  // the root has no limit of its own
    std::optional<std::uint64_t> least;
    for (const ControlGroupMemory& group : groups) {
        // This asks whether there is a value, not whether it is above zero, so a group with 0 left
        // would still win.
        if (const std::optional<std::uint64_t> left = control_group_memory_left(group)) {
            least = least ? std::min(*least, *left) : *left;
        }
    }
    // The slice decides: 1024 - (512 - 256) = 768 MB. The version 1 group has no statistics file,
    // so its usage counts in full and it leaves 2048 - 1024 = 1024 MB; the scope and the root set
    // no limit.
    EXPECT_EQ(least, std::uint64_t{768} * MB);
}
#endif

}  // namespace
}  // namespace travik

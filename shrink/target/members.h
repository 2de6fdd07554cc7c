// The members of a workbook as the target run weighs them: compressed sizes, and which ones
// no sizing can change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace travik {

namespace fs = std::filesystem;

struct MemberSize {
    std::string name;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;  // uncompressed
};

// Every member of the archive at path with its compressed size, in central-directory order.
// Throws ArchiveError when it cannot be read.
std::vector<MemberSize> member_sizes(const fs::path& path);

// Whether a member is a picture the job may make smaller: directly in xl/media, with one of the
// SUPPORTED_IMAGES extensions.
bool is_shrinkable_member(const std::string& name);

// What the members that no sizing changes take in an archive: their compressed data and the
// ZIP records around every member.
std::uint64_t fixed_bytes(const std::vector<MemberSize>& members);

// "Target not met: the parts that cannot get smaller take 12.00 MB, over the target of
// 10.00 MB: " and the largest of fixed_members with their sizes.
std::string fixed_part_failure(std::vector<MemberSize> fixed_members,
                               std::uint64_t fixed, std::uint64_t target);

}  // namespace travik

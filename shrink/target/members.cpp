/*
 * Works out how much of a workbook's archive stays the same size however far its pictures are
 * shrunk, and words the failure when that alone exceeds the target. The archive's entries are
 * listed first; a single name test then decides whose data counts as fixed. The message names the
 * largest of the members it is given.
 */
#include "shrink/target/members.h"

#include <zip.h>

#include <algorithm>

#include "shrink/archive/read.h"
#include "shrink/job/human_size.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "shrink/printable.h"

namespace travik {

namespace {

// A local header, a central-directory entry (both with the name) and a data descriptor.
constexpr std::uint64_t MEMBER_RECORDS = 30 + 46 + 16;
// The end of the central directory, with room for its ZIP64 form.
constexpr std::uint64_t ARCHIVE_RECORDS = 22 + 56 + 20;
// How many of the largest fixed members a failure names.
constexpr std::size_t NAMED_MEMBERS = 3;

}  // namespace

std::vector<MemberSize> member_sizes(const fs::path& path) {
    const ZipReader archive(path);
    std::vector<MemberSize> out;
    const zip_int64_t count = zip_get_num_entries(archive.handle(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // An entry that cannot be queried or has no name is left out of the list.
        if (zip_stat_index(archive.handle(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_NAME) == 0) {
            continue;
        }
        // libzip flags which fields it filled in; a size it does not know is recorded as 0.
        const bool known = (stat.valid & ZIP_STAT_COMP_SIZE) != 0;
        const bool sized = (stat.valid & ZIP_STAT_SIZE) != 0;
        out.push_back({stat.name, known ? stat.comp_size : 0, sized ? stat.size : 0});
    }
    return out;
}

bool is_shrinkable_member(const std::string& name) {
    constexpr std::string_view media = "xl/media/";
    // Turns away the folder entry itself and anything deeper, such as "xl/media/a/b.png".
    if (!name.starts_with(media) || name.find('/', media.size()) != std::string::npos ||
        name.size() == media.size()) {
        return false;
    }
    const std::string ext = lower_extension(path_from_utf8(name));
    return std::find(SUPPORTED_IMAGES.begin(), SUPPORTED_IMAGES.end(), ext) !=
           SUPPORTED_IMAGES.end();
}

std::uint64_t fixed_bytes(const std::vector<MemberSize>& members) {
    std::uint64_t total = ARCHIVE_RECORDS;
    for (const MemberSize& member : members) {
        // The name is stored twice, in the local header and in the central directory.
        // "xl/workbook.xml" with 1000 compressed bytes adds 92 + 30 + 1000 = 1122; a shrinkable
        // picture adds its records and names but not its data.
        total += MEMBER_RECORDS + 2 * member.name.size();
        if (!is_shrinkable_member(member.name)) {
            total += member.compressed;
        }
    }
    return total;
}

std::string fixed_part_failure(std::vector<MemberSize> largest, std::uint64_t fixed,
                               std::uint64_t target) {
    // Sorts the function's own copy; members of equal size keep the order they came in.
    std::stable_sort(largest.begin(), largest.end(), [](const MemberSize& a, const MemberSize& b) {
        return a.compressed > b.compressed;
    });
    std::string text = "Target not met: the parts that cannot get smaller take " +
                       human_size(fixed) + ", over the target of " + human_size(target);
    // With an empty list the sentence simply ends after the target.
    for (std::size_t i = 0; i < largest.size() && i < NAMED_MEMBERS; ++i) {
        text += (i == 0 ? ": " : ", ") + printable(largest[i].name) + " (" +
                human_size(largest[i].compressed) + ")";
    }
    return text;
}

}  // namespace travik

/*
 * Decides which members of an archive stay in memory during extraction and hands out their bytes
 * afterwards. planned() makes one slot per member, keep() gives a wanted member a bounded buffer,
 * extracted() confirms or frees it, and parts() lists the files with pointers to the confirmed
 * buffers. The calls find a slot by its plan position, so planned() must come first.
 */
#include "shrink/job/kept_parts.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace travik {

namespace {

bool in_folder(std::string_view key, std::string_view folder, std::string_view extension) {
    return key.starts_with(folder) && key.ends_with(extension);
}

}  // namespace

bool scan_reads(const PartKey& key) {
    // The comparisons are case-sensitive against lower-case names, so the key must already be in
    // lower case.
    return key == "[content_types].xml" || key.ends_with(".rels") ||
           in_folder(key, "xl/drawings/", ".xml") || in_folder(key, "xl/drawings/", ".vml") ||
           in_folder(key, "xl/charts/", ".xml") || in_folder(key, "xl/worksheets/", ".xml") ||
           in_folder(key, "xl/macrosheets/", ".xml") ||
           (key.ends_with(".vml") && key.find("vmldrawing") != std::string::npos);
}

KeptParts::KeptParts(std::size_t part_limit, std::size_t total_limit)
    : part_limit_(part_limit), total_limit_(total_limit) {}

void KeptParts::planned(const std::vector<PlacedMember>& members) {
    files_.clear();
    files_.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].directory) {
            continue;
        }
        Planned& planned = files_[i];
        planned.key = part_key(members[i].local_name);
        planned.file = members[i].target.native();
        planned.wanted = scan_reads(planned.key);
    }
}

KeptBytes* KeptParts::keep(std::size_t position) {
    // Stopping at the total limit also keeps the subtraction below from wrapping around. With the
    // default limits and 62 MiB kept, the next part gets min(4, 2) = 2 MiB.
    if (position >= files_.size() || !files_[position].wanted || total_ >= total_limit_) {
        return nullptr;
    }
    Planned& planned = files_[position];
    planned.kept = std::make_unique<KeptBytes>();
    // Never more than what is left of the total, so the total holds even while a part is read.
    planned.kept->limit = std::min(part_limit_, total_limit_ - total_);
    return planned.kept.get();
}

void KeptParts::extracted(std::size_t position) {
    if (position >= files_.size() || !files_[position].kept) {
        return;
    }
    Planned& planned = files_[position];
    if (planned.kept->dropped) {
        planned.kept.reset();
        return;
    }
    // A part counts towards the total only from here on, at its real size rather than its limit.
    total_ += planned.kept->bytes.size();
    planned.whole = true;
}

PartList KeptParts::parts() const {
    PartList out;
    out.reserve(files_.size());
    for (const Planned& planned : files_) {
        if (planned.file.empty()) {
            continue;
        }
        // Null for a part without a confirmed buffer; other pointers last until planned() runs
        // again or this object goes.
        const std::string* bytes = planned.whole ? &planned.kept->bytes : nullptr;
        out.try_emplace(planned.key, PartSource{planned.file, bytes});
    }
    return out;
}

}  // namespace travik

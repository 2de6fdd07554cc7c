#include "shrink/job/kept_parts.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shrink/platform.h"

namespace travik {

namespace {

bool in_folder(std::string_view key, std::string_view folder, std::string_view extension) {
    return key.starts_with(folder) && key.ends_with(extension);
}

// The name of target below root, "/" between its folders, as a listing of root would give it.
std::string name_below(const fs::path& root, const fs::path& target) {
    const fs::path::string_type& base = root.native();
    const fs::path::string_type& file = target.native();
    if (file.size() > base.size() + 1 && file.compare(0, base.size(), base) == 0 &&
        fs::path::string_type::traits_type::eq(file[base.size()], fs::path::preferred_separator)) {
        // Generic, so that only the branch of this system's path type is compiled.
        std::string name = [](auto tail) {
            if constexpr (std::is_same_v<decltype(tail), std::string>) {
                return tail;
            } else {
                return path_to_utf8(fs::path(std::move(tail)));
            }
        }(file.substr(base.size() + 1));
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    }
    std::string name;
    for (const fs::path& part : target.lexically_relative(root)) {
        if (!name.empty()) {
            name += '/';
        }
        name += path_to_utf8(part);
    }
    return name;
}

}  // namespace

bool scan_reads(const PartKey& key) {
    return key == "[content_types].xml" || key.ends_with(".rels") ||
           in_folder(key, "xl/drawings/", ".xml") || in_folder(key, "xl/drawings/", ".vml") ||
           in_folder(key, "xl/charts/", ".xml") || in_folder(key, "xl/worksheets/", ".xml") ||
           in_folder(key, "xl/macrosheets/", ".xml") ||
           (key.ends_with(".vml") && key.find("vmldrawing") != std::string::npos);
}

KeptParts::KeptParts(std::size_t part_limit, std::size_t total_limit)
    : part_limit_(part_limit), total_limit_(total_limit) {}

void KeptParts::planned(const fs::path& root, const std::vector<PlacedMember>& members) {
    files_.clear();
    files_.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].directory) {
            continue;
        }
        Planned& planned = files_[i];
        planned.key = part_key(name_below(root, members[i].target));
        planned.file = members[i].target.native();
        planned.wanted = scan_reads(planned.key);
    }
}

KeptBytes* KeptParts::keep(std::size_t position) {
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
        const std::string* bytes = planned.whole ? &planned.kept->bytes : nullptr;
        out.try_emplace(planned.key, PartSource{planned.file, bytes});
    }
    return out;
}

}  // namespace travik

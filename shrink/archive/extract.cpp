// Extracting an archive into a folder: every member judged by its name first, then written.
#include "shrink/archive/read.h"

#include <zip.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "shrink/archive/common.h"
#include "shrink/archive/member_names.h"
#include "shrink/archive/member_reader.h"
#include "shrink/errors.h"
#include "shrink/platform.h"
#include "shrink/printable.h"
#include "shrink/replace.h"

namespace travik {

namespace {

constexpr zip_uint32_t UNIX_FILE_TYPE_MASK = 0xF000;
constexpr zip_uint32_t UNIX_SYMBOLIC_LINK = 0xA000;

// "C:x" and "C:/x" name a drive on Windows; refused everywhere so that an archive is judged the
// same on every system.
bool has_drive_prefix(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

fs::path without_trailing_separator(fs::path path) {
    if (!path.empty() && path.filename().empty() && path.has_relative_path()) {
        return path.parent_path();
    }
    return path;
}

// Whether target is root or lies under it; both are absolute and resolved.
bool is_within(const fs::path& root, const fs::path& target) {
    auto t = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++t) {
        if (r->empty()) {
            continue;  // the empty last element of a root with a trailing separator
        }
        if (t == target.end() || !same_path_names(*r, *t)) {
            return false;
        }
    }
    return true;
}

using PlannedMember = PlacedMember;

// The name the walk of the destination gives the file at target: its folders joined by "/".
std::string local_name(const fs::path& root, const fs::path& target) {
    std::string name;
    for (const fs::path& part : target.lexically_relative(root)) {
        if (!name.empty()) {
            name += '/';
        }
        name += path_to_utf8(part);
    }
    return name;
}

std::vector<PlannedMember> plan_extraction(zip_t* archive, const fs::path& root) {
    std::vector<PlannedMember> plan;
    const zip_uint64_t count = member_count(archive);
    MemberNames names;
    for (zip_uint64_t i = 0; i < count; ++i) {
        PlannedMember member;
        member.index = i;
        member.name = member_name(archive, i);
        const std::string name = slash_name(member.name);
        member.directory = !name.empty() && name.back() == '/';
        const std::string unsafe = "Unsafe path in Excel archive: " + printable(member.name);
        if (has_drive_prefix(name) || !names.accept(name)) {
            if (names.file_and_folder()) {
                throw ArchiveError("File and folder of the same name in Excel archive: " +
                                   printable(member.name));
            }
            throw ArchiveError(unsafe);
        }
        // An absolute name replaces the root in the join and is then judged like any other.
        member.target = without_trailing_separator(
            resolve_path(without_trailing_separator(root / path_from_utf8(name))));
        if (!is_within(root, member.target)) {
            throw ArchiveError(unsafe);
        }
        member.local_name = local_name(root, member.target);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) != 0) {
            throw ArchiveError(zip_strerror(archive));
        }
        if (((attributes >> 16) & UNIX_FILE_TYPE_MASK) == UNIX_SYMBOLIC_LINK) {
            throw ArchiveError("Symbolic link is not allowed: " + printable(member.name));
        }
        plan.push_back(std::move(member));
    }
    // A file cannot take the place of the destination folder itself; say so before writing.
    for (const PlannedMember& member : plan) {
        if (!member.directory && member.target == root) {
            throw ArchiveError(errno_message(EISDIR) + ": " +
                               (member.name.empty() ? std::string("a member with an empty name")
                                                    : printable(member.name)));
        }
    }
    return plan;
}

// Free space of the file system that will hold path, measured at its nearest existing folder.
std::optional<std::uintmax_t> available_space(fs::path path) {
    std::error_code ec;
    while (!path.empty() && !fs::exists(path, ec)) {
        const fs::path parent = path.parent_path();
        if (parent == path) {
            break;
        }
        path = parent;
    }
    const fs::space_info info = fs::space(path, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return info.available;
}

void create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        fail_with_code(ec, folder);
    }
}

// Writes one member where the plan puts it. A member whose data fail the test gives its failure
// back; a failure to write is thrown.
std::optional<MemberFailure> extract_member(zip_t* archive, const PlannedMember& member,
                                            std::vector<char>& buffer, KeptBytes* kept = nullptr) {
    if (member.directory) {
        create_folders(member.target);
        return std::nullopt;
    }
    create_folders(member.target.parent_path());
    MemberReader reader(archive, member.index);
    if (!reader.error().empty()) {
        return MemberFailure{member.name, reader.error()};
    }
    try {
        // Created new: a name that exists already (on Windows also through a short name such
        // as VERYLO~1.PNG) fails the extraction instead of being written over.
        NewFile out(member.target);
        while (true) {
            const std::optional<std::size_t> got = reader.read(buffer.data(), buffer.size());
            if (!got) {
                return MemberFailure{member.name, reader.error()};
            }
            if (*got == 0) {
                break;
            }
            const std::string_view chunk(buffer.data(), *got);
            out.write(chunk);
            if (kept && !kept->dropped) {
                if (kept->bytes.size() + chunk.size() > kept->limit) {
                    kept->dropped = true;
                    std::string().swap(kept->bytes);
                } else {
                    kept->bytes.append(chunk);
                }
            }
        }
        out.finish(false);
    } catch (const FileError& error) {
        throw ArchiveError(error.code().message() + ": " + printable(member.name));
    }
    return std::nullopt;
}

StoredNames stored_names_of(zip_t* archive, const std::vector<PlannedMember>& plan) {
    StoredNames stored;
    for (const PlannedMember& member : plan) {
        if (!member.directory) {
            stored.emplace(member.local_name, stored_member_name(archive, member.index));
        }
    }
    return stored;
}

// The plan, once the names and the free space allow the extraction.
std::vector<PlannedMember> checked_plan(const ZipReader& archive, const fs::path& root) {
    std::vector<PlannedMember> plan = plan_extraction(archive.handle(), root);
    if (const std::optional<std::uintmax_t> available = available_space(root)) {
        require_free_space(declared_total_size(archive), *available, root);
    }
    return plan;
}

}  // namespace

StoredNames safe_extract_excel(const ZipReader& archive, const fs::path& destination) {
    const fs::path root = without_trailing_separator(resolve_path(destination));
    const std::vector<PlannedMember> plan = checked_plan(archive, root);
    StoredNames stored = stored_names_of(archive.handle(), plan);
    create_folders(root);
    std::vector<char> buffer(CHUNK_SIZE);
    for (const PlannedMember& member : plan) {
        if (std::optional<MemberFailure> damaged = extract_member(archive.handle(), member, buffer)) {
            throw ArchiveError(damaged->reason + ": " + printable(damaged->name));
        }
    }
    return stored;
}

TestedExtraction test_and_extract_excel(const ZipReader& archive, const fs::path& destination,
                                        const ExtractionWatch& watch) {
    zip_t* handle = archive.handle();
    TestedExtraction out;
    // Before a single byte is inflated: a bomb's shared stream would be expanded each time.
    if ((out.damaged = overlapping_member(archive))) {
        return out;
    }
    // A failure found here or while writing only counts once the data of every member that
    // it kept from being read has passed the test: a damaged member wins wherever it lies.
    auto damaged_from = [&](zip_uint64_t first) {
        out.damaged = first_damaged_member(handle, first);
        return out.damaged.has_value();
    };
    fs::path root;
    std::vector<PlannedMember> plan;
    try {
        root = without_trailing_separator(resolve_path(destination));
        plan = checked_plan(archive, root);
        out.names = stored_names_of(handle, plan);
        create_folders(root);
    } catch (...) {
        if (damaged_from(0)) {
            return out;
        }
        throw;
    }
    if (watch.planned) {
        watch.planned(root, plan);
    }
    std::vector<char> buffer(CHUNK_SIZE);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        try {
            KeptBytes* kept = watch.keep && !plan[i].directory ? watch.keep(i) : nullptr;
            // A folder has no file to take its data, yet they pass the test as any member's do.
            if (plan[i].directory) {
                out.damaged = member_data_failure(handle, plan[i].index, buffer);
            }
            if (!out.damaged) {
                out.damaged = extract_member(handle, plan[i], buffer, kept);
            }
        } catch (...) {
            if (damaged_from(plan[i].index)) {
                return out;
            }
            throw;
        }
        if (out.damaged) {
            return out;
        }
        if (watch.extracted) {
            watch.extracted(i);
        }
    }
    return out;
}

}  // namespace travik

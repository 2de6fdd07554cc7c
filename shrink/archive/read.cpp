#include "shrink/archive/read.h"
#include "shrink/archive/member_names.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "shrink/archive/common.h"
#include "shrink/archive/layout.h"
#include "shrink/errors.h"
#include "shrink/platform.h"
#include "shrink/printable.h"
#include "shrink/replace.h"

namespace travik {

namespace {

constexpr zip_uint32_t UNIX_FILE_TYPE_MASK = 0xF000;
constexpr zip_uint32_t UNIX_SYMBOLIC_LINK = 0xA000;

// an endless stream to the caller.
class MemberReader {
  public:
    MemberReader(zip_t* archive, zip_uint64_t index) : declared_(declared_size(archive, index)) {
        file_ = zip_fopen_index(archive, index, 0);
        if (file_ == nullptr) {
            error_ = zip_strerror(archive);
        }
    }
    ~MemberReader() {
        if (file_ != nullptr) {
            zip_fclose(file_);
        }
    }
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // The next chunk of data (empty at the end); nothing when the data fails, with error() set.
    std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
        if (file_ == nullptr) {
            return std::nullopt;
        }
        zip_uint64_t want = capacity;
        if (declared_) {
            want = std::min<zip_uint64_t>(want, *declared_ - std::min(*declared_, total_) + 1);
        }
        const zip_int64_t got = zip_fread(file_, buffer, want);
        if (got < 0) {
            // Copied now: the text belongs to the file handle that zip_fclose frees.
            error_ = zip_file_strerror(file_);
            return std::nullopt;
        }
        total_ += static_cast<zip_uint64_t>(got);
        if (declared_ && total_ > *declared_) {
            error_ = libzip_message(ZIP_ER_INCONS);
            return std::nullopt;
        }
        if (got == 0) {
            return finish() ? std::optional<std::size_t>(0) : std::nullopt;
        }
        return static_cast<std::size_t>(got);
    }

    const std::string& error() const { return error_; }

  private:
    // The CRC is only checked once the end is reached; zip_fclose reports what the last read
    // did not.
    bool finish() {
        const int code = zip_fclose(file_);
        file_ = nullptr;
        if (code != 0) {
            error_ = libzip_message(code);
            return false;
        }
        if (declared_ && total_ != *declared_) {
            error_ = libzip_message(ZIP_ER_INCONS);
            return false;
        }
        return true;
    }

    std::optional<zip_uint64_t> declared_;
    zip_file_t* file_ = nullptr;
    zip_uint64_t total_ = 0;
    std::string error_;
};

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

struct PlannedMember {
    zip_uint64_t index = 0;
    std::string name;
    fs::path target;
    bool directory = false;
};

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

void extract_member(zip_t* archive, const PlannedMember& member, std::vector<char>& buffer) {
    if (member.directory) {
        create_folders(member.target);
        return;
    }
    create_folders(member.target.parent_path());
    MemberReader reader(archive, member.index);
    if (!reader.error().empty()) {
        throw ArchiveError(reader.error() + ": " + printable(member.name));
    }
    try {
        // Created new: a name that exists already (on Windows also through a short name such
        // as VERYLO~1.PNG) fails the extraction instead of being written over.
        NewFile out(member.target);
        while (true) {
            const std::optional<std::size_t> got = reader.read(buffer.data(), buffer.size());
            if (!got) {
                throw ArchiveError(reader.error() + ": " + printable(member.name));
            }
            if (*got == 0) {
                break;
            }
            out.write(std::string_view(buffer.data(), *got));
        }
        out.finish(false);
    } catch (const FileError& error) {
        throw ArchiveError(error.code().message() + ": " + printable(member.name));
    }
}

}  // namespace

ZipReader::ZipReader(const fs::path& path) : path_(path) {
    int code = 0;
    // Read-only: the user's workbook is never written, whatever happens.
    archive_ = zip_open(zip_file_name(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive_ == nullptr) {
        std::string message = libzip_message(code);
        if (code == ZIP_ER_EXISTS) {
            if (const std::optional<std::string> twice = first_repeated_name(path)) {
                message += ": " + printable(*twice);
            }
        } else if (is_ole_compound_file(path)) {
            message += "\n" + std::string(ENCRYPTED_WORKBOOK);
        }
        throw ArchiveError(message);
    }
}

ZipReader::~ZipReader() {
    if (archive_ != nullptr) {
        zip_discard(archive_);
    }
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), path_(std::move(other.path_)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
    if (this != &other) {
        if (archive_ != nullptr) {
            zip_discard(archive_);
        }
        archive_ = std::exchange(other.archive_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::vector<std::string> ZipReader::member_names() const {
    std::vector<std::string> names;
    const zip_uint64_t count = member_count(archive_);
    names.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < count; ++i) {
        names.push_back(member_name(archive_, i));
    }
    return names;
}

std::optional<MemberFailure> find_damaged_member(const ZipReader& archive) {
    zip_t* handle = archive.handle();
    const zip_uint64_t count = member_count(handle);
    // Before a single byte is inflated: a bomb's shared stream would be expanded each time.
    if (const std::optional<std::size_t> overlapping = first_overlapping_member(archive.path());
        overlapping && *overlapping < count) {
        return MemberFailure{member_name(handle, *overlapping),
                             "Member data overlaps another member's data"};
    }
    std::vector<char> buffer(CHUNK_SIZE);
    for (zip_uint64_t i = 0; i < count; ++i) {
        std::string name = member_name(handle, i);
        MemberReader reader(handle, i);
        while (true) {
            const std::optional<std::size_t> got = reader.read(buffer.data(), buffer.size());
            if (!got) {
                return MemberFailure{std::move(name), reader.error()};
            }
            if (*got == 0) {
                break;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> test_archive(const ZipReader& archive) {
    if (std::optional<MemberFailure> failure = find_damaged_member(archive)) {
        return std::move(failure->name);
    }
    return std::nullopt;
}

std::uintmax_t declared_total_size(const ZipReader& archive) {
    constexpr std::uintmax_t most = std::numeric_limits<std::uintmax_t>::max();
    std::uintmax_t total = 0;
    const zip_uint64_t count = member_count(archive.handle());
    for (zip_uint64_t i = 0; i < count; ++i) {
        const std::uintmax_t size = declared_size(archive.handle(), i).value_or(0);
        total = size > most - total ? most : total + size;
    }
    return total;
}

void require_free_space(std::uintmax_t needed, std::uintmax_t available) {
    if (needed > available) {
        throw ArchiveError(std::make_error_code(std::errc::no_space_on_device).message());
    }
}

void require_free_space(std::uintmax_t needed, std::uintmax_t available, const fs::path& folder) {
    if (needed > available) {
        fail_with_path(std::make_error_code(std::errc::no_space_on_device).message(), folder);
    }
}

StoredNames safe_extract_excel(const ZipReader& archive, const fs::path& destination) {
    const fs::path root = without_trailing_separator(resolve_path(destination));
    const std::vector<PlannedMember> plan = plan_extraction(archive.handle(), root);
    StoredNames stored;
    for (const PlannedMember& member : plan) {
        if (!member.directory) {
            stored.emplace(local_name(root, member.target),
                           stored_member_name(archive.handle(), member.index));
        }
    }
    if (const std::optional<std::uintmax_t> available = available_space(root)) {
        require_free_space(declared_total_size(archive), *available, root);
    }
    create_folders(root);
    std::vector<char> buffer(CHUNK_SIZE);
    for (const PlannedMember& member : plan) {
        extract_member(archive.handle(), member, buffer);
    }
    return stored;
}

}  // namespace travik

// Reading a workbook archive safely: the integrity test, the member-name rules and the
// extraction into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/archive/stored_names.h"

struct zip;

namespace travik {

namespace fs = std::filesystem;

// A ZIP archive open for reading; closed (never written) when it goes.
class ZipReader {
  public:
    // Opens the archive read-only with consistency checks; fails with ArchiveError carrying
    // libzip's or the system's text (not a ZIP archive, unreadable, ...).
    explicit ZipReader(const fs::path& path);
    ~ZipReader();
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    zip* handle() const noexcept { return archive_; }
    const fs::path& path() const noexcept { return path_; }

    // Member names in central-directory order.
    std::vector<std::string> member_names() const;

  private:
    zip* archive_ = nullptr;
    fs::path path_;
};

// The first member whose data fails to read back, with libzip's reason ("CRC error").
struct MemberFailure {
    std::string name;
    std::string reason;
};

// Checks that the members' data lie apart (one stream shared by many members is a ZIP bomb),
// then reads every member in full and checks its CRC-32 and its declared size.
std::optional<MemberFailure> find_damaged_member(const ZipReader& archive);

// Reads every member in full and checks its CRC-32. Returns the name of the first member whose
// data fails, or nothing when all pass.
std::optional<std::string> test_archive(const ZipReader& archive);

// Checks every member (no path outside the destination, no symbolic link), then extracts all of
// them into destination. Nothing at all is written when one member is refused, nor when the
// declared sizes do not fit in the destination's free space. A member whose data runs longer
// than it declares fails the extraction before the excess reaches the disk.
// Returns the members' stored names by the names of their extracted files: a name that is not
// UTF-8 is extracted under its CP437 reading and "\" counts as a folder separator, yet the
// member leaves the job under its own bytes.
StoredNames safe_extract_excel(const ZipReader& archive, const fs::path& destination);

// The sum of the uncompressed sizes that the members declare (saturating).
std::uintmax_t declared_total_size(const ZipReader& archive);

// Fails with the system's "no space" text when needed bytes exceed the available bytes; with the
// folder's path after it when given.
void require_free_space(std::uintmax_t needed, std::uintmax_t available);
void require_free_space(std::uintmax_t needed, std::uintmax_t available, const fs::path& folder);

// Said after the ZIP library's text when the input is an OLE compound file.
inline constexpr std::string_view ENCRYPTED_WORKBOOK =
    "This is an encrypted or password-protected workbook (an OLE compound file, not a ZIP "
    "archive). Remove its password in Excel and try again.";

}  // namespace travik

// Reading a workbook archive safely: the integrity test, the member-name rules and the
// extraction into a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/archive/stored_names.h"

struct zip;

namespace travik {

namespace fs = std::filesystem;

class WorkerPool;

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

// The same test with the members read side by side on pool's workers, each through a reader of
// its own; when any fails, the test one member after another gives the answer, so it is always
// the same: the first failing member in central-directory order.
std::optional<std::string> test_archive(const ZipReader& archive, WorkerPool* pool);

// Checks every member (no path outside the destination, no symbolic link), then extracts all of
// them into destination. Nothing at all is written when one member is refused, nor when the
// declared sizes do not fit in the destination's free space. A member whose data runs longer
// than it declares fails the extraction before the excess reaches the disk.
// Returns the members' stored names by the names of their extracted files: a name that is not
// UTF-8 is extracted under its CP437 reading and "\" counts as a folder separator, yet the
// member leaves the job under its own bytes.
StoredNames safe_extract_excel(const ZipReader& archive, const fs::path& destination);

// A member as the extraction places it: its index and name in the archive, the file or folder
// it becomes (absolute and resolved), and that place's name below the destination with "/"
// between its folders, as a walk of the destination gives it.
struct PlacedMember {
    std::uint64_t index = 0;
    std::string name;
    fs::path target;
    bool directory = false;
    std::string local_name;
};

// A copy of a member's bytes as they are written, up to limit; past it the copy is dropped
// and the member's file is all there is.
struct KeptBytes {
    std::string bytes;
    std::size_t limit = 0;
    bool dropped = false;
};

// What the caller of test_and_extract_excel is told as the pass goes on. Any may throw: the
// pass stops and the failure goes on.
struct ExtractionWatch {
    // Once, before anything is written, with the resolved destination and every member's place
    // in central-directory order.
    std::function<void(const fs::path& root, const std::vector<PlacedMember>& members)> planned;
    // After the member at that position of the list has been written and its data have passed
    // the test.
    std::function<void(std::size_t position)> extracted;
    // Before the file of the member at that position is written: where a copy of its bytes
    // goes, or null for none. The copy means nothing until extracted tells of that member.
    std::function<KeptBytes*(std::size_t position)> keep;
};

struct TestedExtraction {
    // Set: this member's data failed (as find_damaged_member says), and nothing else counts.
    std::optional<MemberFailure> damaged;
    StoredNames names;  // as safe_extract_excel returns them
};

// The integrity test and safe_extract_excel in one pass, each member inflated once: checked and
// written as it is read. The failures are those of the two steps one after the other: a damaged
// member anywhere is returned in place of a refused name, too little free space or a failure to
// write, and what was written by then stays for the caller to remove.
TestedExtraction test_and_extract_excel(const ZipReader& archive, const fs::path& destination,
                                        const ExtractionWatch& watch = {});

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

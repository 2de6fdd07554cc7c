// Reading a workbook archive safely into a folder and packing a folder back into a workbook.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shrink/deflate.h"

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

    // Member names in central-directory order.
    std::vector<std::string> member_names() const;

  private:
    zip* archive_ = nullptr;
};

// The first member whose data fails to read back, with libzip's reason ("CRC error").
struct MemberFailure {
    std::string name;
    std::string reason;
};

// Reads every member in full and checks its CRC-32 and its declared size.
std::optional<MemberFailure> find_damaged_member(const ZipReader& archive);

// Reads every member in full and checks its CRC-32. Returns the name of the first member whose
// data fails, or nothing when all pass.
std::optional<std::string> test_archive(const ZipReader& archive);

// Checks every member (no path outside the destination, no symbolic link), then extracts all of
// them into destination. Nothing at all is written when one member is refused, nor when the
// declared sizes do not fit in the destination's free space. A member whose data runs longer
// than it declares fails the extraction before the excess reaches the disk.
void safe_extract_excel(const ZipReader& archive, const fs::path& destination);

// The sum of the uncompressed sizes that the members declare (saturating).
std::uintmax_t declared_total_size(const ZipReader& archive);

// Fails with the system's "no space" text when needed bytes exceed the available bytes.
void require_free_space(std::uintmax_t needed, std::uintmax_t available);

class WorkerPool;

// How packing deflates its members. The defaults deflate one member after another on the
// calling thread; the output is the same byte for byte whatever is chosen here, except with zlib.
struct PackOptions {
    // Members are deflated side by side on these workers, a bounded window ahead of the writer.
    WorkerPool* pool = nullptr;
    // Members deflated earlier (while the pictures were processed); used while their file is
    // unchanged.
    const DeflatedMembers* deflated = nullptr;
    // zlib level 9 for every member, as libzip writes it: only for comparing sizes.
    bool zlib = false;
    // Members larger than this stream through zlib level 9.
    std::uint64_t max_in_memory = MAX_IN_MEMORY_DEFLATE;
};

// Packs every regular file under source into a new workbook at output: written as
// "<output>.tmp", tested, then renamed over output in one step. Members named in
// preferred_order come first in that order ("[Content_Types].xml" always leads), the rest
// follow in folder-walk order. An empty source gives a valid archive without members. An output
// that is a folder (an empty path stands for the current one) fails at once with the system's
// text, before anything is deleted or written.
void repack_excel(const fs::path& source, const fs::path& output,
                  const std::vector<std::string>& preferred_order = {},
                  const PackOptions& options = {});

// One member of a packed workbook and the file that holds its bytes.
struct PackEntry {
    std::string name;  // relative path with "/" separators
    fs::path file;
};

// The members that packing source gives, in their archive order (see repack_excel). Files
// that are per-picture temporaries are left out; folders and links get no member.
std::vector<PackEntry> list_pack_entries(const fs::path& source,
                                         const std::vector<std::string>& preferred_order = {});

// Writes the entries as a new archive at path: Deflate level 9 (libdeflate for members up to
// MAX_IN_MEMORY_DEFLATE, zlib streaming beyond), each member dated by its file's modification
// time (kept within the years ZIP can store).
void write_pack_entries(const std::vector<PackEntry>& entries, const fs::path& path,
                        const PackOptions& options = {});

// Deflates members on a pool ahead of packing, largest first, until their sizes add up to a
// budget; whatever is left (and whatever fails here) is deflated by packing itself, which then
// reports the failure.
class MemberPrecompressor {
  public:
    MemberPrecompressor(WorkerPool& pool, const std::vector<PackEntry>& entries,
                        std::uint64_t budget);
    // Waits for the members already started.
    ~MemberPrecompressor();
    MemberPrecompressor(const MemberPrecompressor&) = delete;
    MemberPrecompressor& operator=(const MemberPrecompressor&) = delete;

    // Waits for every started member and hands over those that succeeded.
    DeflatedMembers finish();
    // From the start to the end of the last member, once finished.
    std::chrono::nanoseconds elapsed() const { return elapsed_; }

  private:
    struct State;
    // Shared with the tasks, so that one still queued when this goes finds it cancelled.
    std::shared_ptr<State> state_;
    std::chrono::nanoseconds elapsed_{0};
};

// Tests the finished archive at temporary and renames it over output; a failing member gives
// "Output archive test failed: " + its name and leaves both files as they are.
void test_and_install(const fs::path& temporary, const fs::path& output);

// "<output>.tmp": the name the packed workbook has until it has passed its test.
fs::path temporary_output_path(const fs::path& output);

}  // namespace travik

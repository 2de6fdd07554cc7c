// Deflating one member in memory with libdeflate, ahead of writing it into an archive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shrink/archive/stored_names.h"

namespace travik {

namespace fs = std::filesystem;

// Members up to this size are read whole and deflated in memory, where libdeflate's level 9
// packs 5 to 10 % tighter than zlib's; larger ones stream through zlib at level 9 as the archive
// is written, so that no member of any size needs its bytes held at once.
inline constexpr std::uint64_t MAX_IN_MEMORY_DEFLATE = std::uint64_t{64} << 20;

struct DeflatedMember {
    std::string data;        // the raw Deflate stream, level 9
    std::uint32_t crc = 0;   // CRC-32 of the uncompressed bytes
    std::uint64_t size = 0;  // uncompressed
    // The file's modification time before it was read: a file changed since is deflated again.
    fs::file_time_type written{};
};

// Deflated members by member name.
using DeflatedMembers = std::unordered_map<std::string, DeflatedMember>;

// One member of a packed workbook and the file that holds its bytes.
struct PackEntry {
    std::string name;  // relative path with "/" separators
    fs::path file;
};

class WorkerPool;

// How packing deflates its members. The defaults deflate one member after another on the
// calling thread; the output is the same byte for byte whatever is chosen here, except with zlib.
struct PackOptions {
    // Members are deflated side by side on these workers, a bounded window ahead of the writer.
    WorkerPool* pool = nullptr;
    // Members deflated earlier (while the pictures were processed); used while their file is
    // unchanged.
    const DeflatedMembers* deflated = nullptr;
    // Once true, packing stops with JobInterrupted and leaves no temporary file of its own.
    const std::atomic<bool>* cancel = nullptr;
    // zlib level 9 for every member, as libzip writes it: only for comparing sizes.
    bool zlib = false;
    // Files and folders under the source that get no member: what the caller made itself.
    std::vector<fs::path> leave_out{};
    // The names the members had in the input, by the walk's names: such a member is written
    // under its stored bytes, with its UTF-8 mark as it was; every other one under its walk name.
    const StoredNames* stored_names = nullptr;
    // Members larger than this stream through zlib level 9.
    std::uint64_t max_in_memory = MAX_IN_MEMORY_DEFLATE;
    // The input the output is made from: the output is never more readable than it, and keeps
    // its download mark. Empty: a new file's usual permissions.
    fs::path model{};
    // Runs once every member is written, beside the archive's read-back test (on pool when it
    // has workers, else after the test and the replace): work for which the source is no longer
    // needed, such as removing it. Its failure is thrown once the output is in place; a failing
    // test or replace is thrown instead.
    std::function<void()> once_written{};
};

// Reads file whole and deflates it at level 9, a large one in blocks side by side on pool (the
// bytes are the same with or without it). Fails with ArchiveError carrying the system's
// message and the path when the file cannot be read.
DeflatedMember deflate_file(const fs::path& file, WorkerPool* pool = nullptr);

// Whether a member deflated earlier still describes file as it is now.
bool still_current(const DeflatedMember& member, const fs::path& file);

// Deflates members on a pool ahead of packing, largest first, until their sizes add up to a
// budget, as background work that starts only when no other task waits; whatever is left (and
// whatever fails here) is deflated by packing itself, which then reports the failure.
class MemberPrecompressor {
  public:
    MemberPrecompressor(WorkerPool& pool, const std::vector<PackEntry>& entries,
                        std::uint64_t budget);
    // Waits for the members already started.
    ~MemberPrecompressor();
    MemberPrecompressor(const MemberPrecompressor&) = delete;
    MemberPrecompressor& operator=(const MemberPrecompressor&) = delete;

    // One more member, now that its file is final (a picture that has been processed), within
    // what is left of the budget; before finish only.
    void add(const PackEntry& entry);
    // Drops the members not started yet (or, with all, waits for them too), waits for the others
    // and hands over those that succeeded.
    DeflatedMembers finish(bool all = false);
    // From the start to the end of the last member, once finished.
    std::chrono::nanoseconds elapsed() const { return elapsed_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::chrono::nanoseconds elapsed_{0};
};

}  // namespace travik

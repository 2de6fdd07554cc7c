// Deflating the members of one archive for its writer, and the source through which libzip
// reads them. For the archive writer only.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "shrink/archive/deflate.h"
#include "shrink/job/pool.h"

namespace travik {

// How far the deflating workers may run ahead of the writer, in uncompressed bytes: enough to
// keep every core busy, small enough that the members waiting in memory stay a modest amount.
inline constexpr std::uint64_t DEFLATE_WINDOW = std::uint64_t{256} << 20;

// With a pool, members are deflated side by side in archive order, at most DEFLATE_WINDOW ahead
// of the member being written; without one, each is deflated when the writer asks for it.
class DeflatePipeline {
  public:
    DeflatePipeline(const std::vector<PackEntry>& entries, const PackOptions& options);
    DeflatePipeline(const DeflatePipeline&) = delete;
    DeflatePipeline& operator=(const DeflatePipeline&) = delete;

    bool in_memory(std::size_t index) const { return slots_[index].in_memory; }

    // Member index, deflated; waits for it. Throws the failure of its deflation, and
    // JobInterrupted once packing is to stop.
    const DeflatedMember& member(std::size_t index);

    // The writer has copied member index: its bytes go and the window moves on.
    void release(std::size_t index);

  private:
    struct Slot {
        fs::path file;
        std::uint64_t input = 0;
        bool in_memory = false;
        const DeflatedMember* ready = nullptr;
        std::optional<std::size_t> task;
        bool counted = false;
        DeflatedMember member;
    };
    // Starts the members that fit in the window (or the next one at least, when forced).
    void launch(bool force);

    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    std::uint64_t held_ = 0;
    const std::atomic<bool>* cancel_;
    // Where a large member's blocks are deflated side by side.
    WorkerPool* pool_;
    // Last, so that it goes first: no task outlives the slots it writes into.
    TaskGroup group_;
};

// What libzip reads for a member deflated in memory: the raw Deflate stream with its sizes and
// CRC, which libzip writes as it is, and the flag bits of a level-9 writer.
struct DeflatedSource {
    DeflatePipeline* pipeline = nullptr;
    std::size_t index = 0;
    std::exception_ptr* failure = nullptr;
    const DeflatedMember* member = nullptr;
    // Kept apart from member, whose bytes go once libzip has copied them.
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint32_t crc = 0;
    std::size_t position = 0;
    zip_error_t error{};
};

// The libzip source callback over a DeflatedSource. Nothing is thrown through libzip: a failure
// is kept in *failure for the writer and libzip is told.
zip_int64_t deflated_source(void* context, void* data, zip_uint64_t length,
                            zip_source_cmd_t command);

}  // namespace travik

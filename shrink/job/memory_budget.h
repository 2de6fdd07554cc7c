// Memory that the pictures being decoded at one time may take, shared by the jobs that use it.
#pragma once

#include <cstdint>
#include <mutex>

namespace travik {

// What one worker costs beside the pictures it decodes: its stack and those of the image
// library's threads that work for it.
inline constexpr std::uint64_t WORKER_OVERHEAD = std::uint64_t{24} << 20;

// The bytes this process may still take: the smallest of a quarter of the physical memory,
// what the address-space limit (RLIMIT_AS) leaves beside what is mapped already (the libraries
// included), and what the cgroup's memory limit leaves beside what the cgroup uses. Each of the
// given workers' costs is taken off the two limits. At least 1.
std::uint64_t usable_memory(unsigned workers);

// Whether an address-space or cgroup memory limit applies to this process.
bool memory_is_limited();

// The most workers whose costs fit the limits beside one picture of
// picture_bytes; at least 1, at most wanted.
unsigned workers_within_limits(unsigned wanted, std::uint64_t picture_bytes);

class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t bytes) : bytes_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t bytes() const { return bytes_; }

    // Takes bytes when they fit beside what is taken already, or when nothing is taken (so that
    // a picture larger than the whole budget still runs, alone); whether it took them.
    bool try_take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);

  private:
    std::mutex mutex_;
    std::uint64_t bytes_;
    std::uint64_t taken_ = 0;
};

}  // namespace travik

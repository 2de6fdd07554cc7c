// Memory that the pictures being decoded at one time may take, shared by the jobs that use it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "shrink/platform.h"

namespace travik {

// What one worker costs beside the pictures it decodes: its stack and those of the image
// library's threads that work for it.
inline constexpr std::uint64_t WORKER_OVERHEAD = std::uint64_t{24} << 20;

// The bytes this process may still take: the smallest of a quarter of the physical memory,
// what the address-space limit (RLIMIT_AS) leaves beside what is mapped already (the libraries
// included), and what the cgroups' memory limits leave beside what they use (page cache the
// kernel may drop not counted). Each of the given workers' costs is taken off the two limits.
// At least 1.
std::uint64_t usable_memory(unsigned workers);

// What a control group's limit leaves to its processes: the limit less what the group holds
// that the kernel cannot simply drop (its usage less the inactive file cache); nothing when the
// group sets no limit.
std::optional<std::uint64_t> control_group_memory_left(const ControlGroupMemory& group);

// Whether an address-space or cgroup memory limit applies to this process.
bool memory_is_limited();

// The most workers whose costs fit the limits beside one picture of
// picture_bytes; at least 1, at most wanted.
unsigned workers_within_limits(unsigned wanted, std::uint64_t picture_bytes);

class MemoryBudget {
  public:
    // bytes: what the pictures being decoded at one time may take together. ceiling: the most
    // that one picture may take, running alone; a picture above it fails at once. Both are
    // fixed when the budget is made, so that what a picture may take never depends on what
    // other jobs sharing the budget happen to hold at the moment.
    explicit MemoryBudget(std::uint64_t bytes) : MemoryBudget(bytes, bytes) {}
    MemoryBudget(std::uint64_t bytes, std::uint64_t ceiling) : bytes_(bytes), ceiling_(ceiling) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t ceiling() const { return ceiling_; }

    // Takes bytes when they fit beside what is taken already, or when nothing is taken (so that
    // a picture larger than the whole budget still runs, alone); whether it took them.
    bool try_take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);

  private:
    std::mutex mutex_;
    std::uint64_t bytes_;
    std::uint64_t ceiling_;
    std::uint64_t taken_ = 0;
};

// A budget for many jobs, one after another or side by side on workers in all: bytes (or,
// when 0, what the process may use beside the workers) at a time, and what the process may use
// as its ceiling, both measured now, before any of the jobs runs.
std::unique_ptr<MemoryBudget> budget_for_jobs(unsigned workers, std::uint64_t bytes = 0);

}  // namespace travik

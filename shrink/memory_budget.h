// Memory that the pictures being decoded at one time may take, shared by the jobs that use it.
#pragma once

#include <cstdint>
#include <mutex>

namespace travik {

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

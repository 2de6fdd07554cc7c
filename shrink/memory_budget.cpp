/*
 * Books bytes against a fixed budget under a mutex, without waiting.
 */
#include "shrink/memory_budget.h"

#include <algorithm>

namespace travik {

bool MemoryBudget::try_take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // With 150 taken of 100, min makes the room 0 instead of wrapping round.
    if (taken_ > 0 && bytes > bytes_ - std::min(bytes_, taken_)) {
        return false;
    }
    taken_ += bytes;
    return true;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(taken_, bytes);
}

}  // namespace travik

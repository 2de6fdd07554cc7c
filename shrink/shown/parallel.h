// Many small parts read side by side on the job's workers, their results kept in part order so
// that whatever the workers, the outcome is the same.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "shrink/job/pool.h"

namespace travik {

// out[i] = read(items[i]) for every item, on the pool's workers (on this thread without a pool).
// Each worker takes the next item not yet taken, so that a few large parts do not hold up the
// rest behind them; items that take longest should come first. read must not throw; a failure
// belongs in its result.
template <typename Result, typename Item, typename Read>
std::vector<Result> read_side_by_side(const std::vector<Item>& items, WorkerPool* pool, Read read) {
    std::vector<Result> out(items.size());
    std::atomic<std::size_t> next{0};
    TaskGroup group(pool);
    const std::size_t tasks = std::min<std::size_t>(group.width(), items.size());
    for (std::size_t task = 0; task < tasks; ++task) {
        group.submit([&out, &items, &read, &next] {
            for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < items.size();
                 i = next.fetch_add(1, std::memory_order_relaxed)) {
                out[i] = read(items[i]);
            }
        });
    }
    // Each in turn: inline ones run here, and a failure that escaped (out of memory) is rethrown.
    for (std::size_t i = 0; i < tasks; ++i) {
        group.wait(i);
    }
    return out;
}

}  // namespace travik

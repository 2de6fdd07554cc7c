// Many small parts read side by side on the job's workers, their results kept in part order so
// that whatever the workers, the outcome is the same.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "shrink/job/pool.h"

namespace travik {

// out[i] = read(items[i]) for every item, in chunks on the pool's workers (on this thread
// without a pool). read must not throw; a failure belongs in its result.
template <typename Result, typename Item, typename Read>
std::vector<Result> read_side_by_side(const std::vector<Item>& items, WorkerPool* pool, Read read) {
    std::vector<Result> out(items.size());
    TaskGroup group(pool);
    // A few chunks per worker, so that one slow part does not hold the others up.
    const std::size_t chunks = std::max<std::size_t>(1, std::size_t{group.width()} * 4);
    const std::size_t size = std::max<std::size_t>(1, (items.size() + chunks - 1) / chunks);
    std::size_t tasks = 0;
    for (std::size_t first = 0; first < items.size(); first += size, ++tasks) {
        const std::size_t last = std::min(items.size(), first + size);
        group.submit([&out, &items, &read, first, last] {
            for (std::size_t i = first; i < last; ++i) {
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

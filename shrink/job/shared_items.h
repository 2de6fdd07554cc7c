// Items of one task shared out between its caller and the pool's workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include "shrink/job/pool.h"

namespace travik {

// Runs work(index) for every index below count. The caller takes items itself, beside up to
// count - 1 of the pool's workers, so nothing waits for a worker that is busy elsewhere; helpers
// that start after every item is taken find nothing to do. Once every item has ended, the first
// failure is rethrown.
template <typename Work>
void share_items(std::size_t count, WorkerPool* pool, Work work) {
    if (count == 0) {
        return;
    }
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t done = 0;
        std::exception_ptr failure;
    } shared;
    auto take = [&shared, &work, count] {
        for (std::size_t index; (index = shared.next.fetch_add(1)) < count;) {
            std::exception_ptr failure;
            try {
                work(index);
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard lock(shared.mutex);
            if (failure && !shared.failure) {
                shared.failure = failure;
            }
            ++shared.done;
            shared.changed.notify_all();
        }
    };
    {
        TaskGroup helpers(pool);
        const std::size_t wanted = std::min<std::size_t>(count, helpers.width()) - 1;
        for (std::size_t i = 0; !helpers.is_inline() && i < wanted; ++i) {
            helpers.submit(take);
        }
        take();
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.done == count; });
    }
    if (shared.failure) {
        std::rethrow_exception(shared.failure);
    }
}

}  // namespace travik

// libvips' idle worker threads: kept where the library's own retiring of them races with work.
#include "shrink/picture/library_threads.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace travik {
namespace {

// Regression: libvips 8.14.1's idle worker waits for its next task with a timeout (15 s) and,
// once that has run out, frees itself, even when a task was handed to it at that moment: the
// task never runs (a picture that never ends) and the hand-off writes into the freed worker
// (heap corruption, "malloc_consolidate(): unaligned fastbin chunk", crashes in long batches).
// The wait, as the library's own calls find it, now lasts until the task comes.
TEST(LibraryThreads, an_idle_worker_waits_for_its_task_past_the_timeout) {
    if (!idle_library_workers_kept()) {
        GTEST_SKIP() << "this libvips retires no idle worker under a task";
    }
#ifndef _WIN32
    using Wait = int (*)(VipsSemaphore*, gint64);
    const auto wait = reinterpret_cast<Wait>(dlsym(RTLD_DEFAULT, "vips_semaphore_down_timeout"));
    ASSERT_NE(wait, nullptr);
    VipsSemaphore task;
    char name[] = "task";
    vips_semaphore_init(&task, 0, name);
    constexpr auto HANDED_OVER_AFTER = std::chrono::milliseconds(200);
    std::thread controller([&] {
        std::this_thread::sleep_for(HANDED_OVER_AFTER);
        vips_semaphore_up(&task);
    });
    const auto start = std::chrono::steady_clock::now();
    const int left = wait(&task, 1000);  // 1 ms where the library waits 15 s
    const auto waited = std::chrono::steady_clock::now() - start;
    controller.join();
    vips_semaphore_destroy(&task);
    EXPECT_EQ(left, 0) << "the worker gave up waiting and would have freed itself";
    EXPECT_GE(waited, HANDED_OVER_AFTER * 3 / 4);
#endif
}

}  // namespace
}  // namespace travik

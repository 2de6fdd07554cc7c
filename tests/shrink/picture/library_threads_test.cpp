// Where libvips and ORC are unsafe with pictures side by side: idle workers and vector code.
#include "shrink/picture/library_threads.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

// Regression: pictures resampled side by side compiled and freed their ORC programs at the same
// moment, and ORC 0.4.33 freed a code chunk twice: "double-free in orc_code_free" under
// AddressSanitizer, a segfault or "malloc_consolidate(): unaligned fastbin chunk" without.
// libvips' calls to free (and compile) a program now wait for one another.
TEST(LibraryThreads, freeing_vector_code_waits_for_the_code_lock) {
#ifndef _WIN32
    std::mutex* const lock = vector_code_lock();
    using New = void* (*)();
    using Free = void (*)(void*);
    // The functions as libvips' own calls find them.
    const auto make = reinterpret_cast<New>(dlsym(RTLD_DEFAULT, "orc_program_new"));
    const auto release = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "orc_program_free"));
    if (lock == nullptr || make == nullptr || release == nullptr) {
        GTEST_SKIP() << "this libvips compiles no ORC code";
    }
    void* const program = make();
    std::atomic<bool> freed{false};
    std::unique_lock held(*lock);
    std::thread other([&] {
        release(program);
        freed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(freed) << "a program was freed while another thread held the code lock";
    held.unlock();
    other.join();
    EXPECT_TRUE(freed);
#endif
}

}  // namespace
}  // namespace travik

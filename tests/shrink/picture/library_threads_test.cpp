// Where libvips and ORC are unsafe with pictures side by side: idle workers and vector code.
#include "shrink/picture/library_threads.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <dlfcn.h>
#include <vips/vector.h>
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

TEST(LibraryThreads, orc_runtimes_before_0_4_34_are_not_thread_safe) {
    const std::pair<const char*, bool> cases[] = {
        {"0.4.33", false}, {"0.4.9", false}, {"0.3.99", false}, {"", false}, {"orc", false},
        {"0.4.34", true},  {"0.4.41", true}, {"0.5", true},     {"1.0.0", true},
    };
    for (const auto& [version, safe] : cases) {
        EXPECT_EQ(vector_code_thread_safe(version), safe) << version;
    }
}

// Regression: with ORC 0.4.33, pictures resampled side by side compiled and freed their vector
// code at the same moment, and ORC freed a code chunk twice: "double-free in orc_code_free"
// under AddressSanitizer, a segfault or "malloc_consolidate(): unaligned fastbin chunk" without.
// The library starts with its vector code off wherever the runtime it loaded is such a one.
TEST(LibraryThreads, no_vector_code_from_an_orc_runtime_unsafe_with_threads) {
#ifndef _WIN32
    using Version = const char* (*)();
    const auto version = reinterpret_cast<Version>(dlsym(RTLD_DEFAULT, "orc_version_string"));
    if (version == nullptr) {
        GTEST_SKIP() << "no ORC runtime in this process";
    }
    SCOPED_TRACE(version());
    if (!vector_code_thread_safe(version())) {
        EXPECT_FALSE(vips_vector_isenabled());
    }
#else
    GTEST_SKIP() << "libvips on Windows has no ORC";
#endif
}

}  // namespace
}  // namespace travik

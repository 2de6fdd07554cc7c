// A picture whose computation ran out of memory never comes out "resized" with damaged pixels.
// libvips takes its pixel buffers through g_try_malloc0 (vips_tracked_malloc); this executable
// defines that function itself, so the dynamic linker hands libvips this one, which can be told
// to fail. Linux only: it relies on ELF symbol interposition.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "shrink/picture/library_errors.h"
#include "tests/support/fixtures.h"

namespace {

// Allocations still to pass before the failing ones; negative: none fails.
std::atomic<std::int64_t> passes_left{-1};
// Whether every allocation after the first failing one fails too.
std::atomic<bool> keeps_failing{false};
std::atomic<std::int64_t> taken{0};

}  // namespace

extern "C" gpointer g_try_malloc0(gsize size) {
    using Allocate = gpointer (*)(gsize);
    static const auto real = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "g_try_malloc0"));
    taken.fetch_add(1);
    const std::int64_t left = passes_left.fetch_sub(1);
    if (left == 0 || (left < 0 && keeps_failing.load())) {
        return nullptr;
    }
    return real(size);
}

namespace travik {
namespace {

using testing::ScratchDir;
using vips::VImage;

// From the next allocation on, count passes and then fail once, or from then on.
struct FailAfter {
    FailAfter(std::int64_t passes, bool forever) {
        keeps_failing = forever;
        passes_left = passes;
    }
    ~FailAfter() {
        passes_left = -1;
        keeps_failing = false;
    }
};

bool same_pixels(const fs::path& a, const fs::path& b) {
    const VImage one = VImage::new_from_file(path_to_utf8(a).c_str());
    const VImage two = VImage::new_from_file(path_to_utf8(b).c_str());
    if (one.width() != two.width() || one.height() != two.height() || one.bands() != two.bands()) {
        return false;
    }
    return (one.cast(VIPS_FORMAT_DOUBLE) - two.cast(VIPS_FORMAT_DOUBLE)).abs().max() == 0.0;
}

// libvips sizes its thread pool from the machine's cores, not from the CPUs the process may use,
// and with two or more workers a loaded machine leaves some idle: a run then takes a quarter
// fewer allocations. One worker (still a thread of its own) takes the same count every run.
constexpr int LIBRARY_THREADS = 1;
// The first run in a process also sets up parts of libvips: the count is the smallest of a few
// runs after a warm-up one.
constexpr int COUNTED_RUNS = 3;

class AllocationFailure : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() {
        previous_threads_ = vips_concurrency_get();
        vips_concurrency_set(LIBRARY_THREADS);
    }
    static void TearDownTestSuite() { vips_concurrency_set(previous_threads_); }

    void SetUp() override {
        const std::string format = GetParam();
        name_ = "image1." + format;
        original_ = testing::make_picture(480, 320, format);
        testing::write_bytes(reference(), original_);
        ASSERT_EQ(resize_one_image(reference(), 240, 160).status, "resized");
        for (int run = 0; run < COUNTED_RUNS; ++run) {
            testing::write_bytes(reference(), original_);
            const std::int64_t before = taken.load();
            ASSERT_EQ(resize_one_image(reference(), 240, 160).status, "resized");
            const std::int64_t count = taken.load() - before;
            allocations_ = run == 0 ? count : std::min(allocations_, count);
        }
        ASSERT_GT(allocations_, 0) << "libvips no longer allocates through g_try_malloc0";
    }

    fs::path fresh_picture() {
        const fs::path path = scratch_ / name_;
        testing::write_bytes(path, original_);
        return path;
    }
    fs::path reference() const { return scratch_ / ("reference." + std::string(GetParam())); }

    ScratchDir scratch_;
    std::string name_;
    std::string original_;
    std::int64_t allocations_ = 0;
    static inline int previous_threads_ = 0;
};

TEST_P(AllocationFailure, one_failed_allocation_never_passes_as_a_resized_picture) {
    int resized = 0;
    for (std::int64_t n = 0; n < allocations_; ++n) {
        const fs::path path = fresh_picture();
        ImageResult result;
        {
            FailAfter fail(n, false);
            result = resize_one_image(path, 240, 160);
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations_));
        EXPECT_FALSE(fs::exists(resize_temporary_path(path)));
        if (result.status == "resized") {
            ++resized;
            EXPECT_TRUE(same_pixels(path, reference()));
        } else {
            ASSERT_EQ(result.status, "failed");
            EXPECT_EQ(result.error, NOT_ENOUGH_MEMORY);
            EXPECT_EQ(testing::read_bytes(path), original_);
        }
    }
    // Run again alone, a picture that met one failure comes out whole.
    EXPECT_GT(resized, 0);
    RecordProperty("allocations", static_cast<int>(allocations_));
}

TEST_P(AllocationFailure, memory_that_stays_short_fails_the_picture_and_keeps_it) {
    // Not the very last allocations, should a library update make runs differ a little again.
    for (const std::int64_t n : {std::int64_t{0}, allocations_ / 3, allocations_ * 2 / 3}) {
        const fs::path path = fresh_picture();
        ImageResult result;
        {
            FailAfter fail(n, true);
            result = resize_one_image(path, 240, 160);
        }
        SCOPED_TRACE("failing from allocation " + std::to_string(n));
        EXPECT_EQ(result.status, "failed");
        EXPECT_EQ(result.error, NOT_ENOUGH_MEMORY);
        EXPECT_EQ(testing::read_bytes(path), original_);
        EXPECT_FALSE(fs::exists(resize_temporary_path(path)));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AllocationFailure, ::testing::Values("png", "jpg"),
                         [](const auto& format) { return std::string(format.param); });

}  // namespace
}  // namespace travik

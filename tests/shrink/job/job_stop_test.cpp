// A stop ends the picture that the image library is working on, not only the pictures after it.
#include "shrink/job/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using vips::VImage;

// Grain that no encoder can squeeze: every step over it costs the most time.
VImage grain(int width, int height) {
    const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 40.0));
    return noise.bandjoin(noise + 20.0)
        .bandjoin(noise - 20.0)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Regression: a stop was only seen between pictures, so it waited for the running picture's
// decoding and encoding to end (seconds for a large one; 6 s for the enlarged one below).
TEST_F(Job, a_stop_ends_the_running_picture_soon_and_leaves_nothing) {
    struct Case {
        std::string name;
        std::string member;
        std::string bytes;
        std::int64_t width, height;
    };
    // Turned upright (orientation 6) a 2001 x 200 picture is enlarged to 800 x 8004, held in
    // memory and then encoded as a PNG at level 9: the source is not read while it is encoded.
    VImage turned = grain(2001, 200).copy();
    turned.set("orientation", 6);
    const std::vector<Case> cases = {
        {"a large picture streamed through the resampler", "xl/media/image1.png",
         testing::encode_image(grain(4000, 3000), ".png[compression=1]"), 1600, 1200},
        {"a picture encoded after it was turned in memory", "xl/media/image1.png",
         testing::encode_image(turned, ".jpg[Q=90]"), 2000, 8000},
    };
    for (const Case& c : cases) {
        for (const unsigned threads : {1U, 4U}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " workers");
            testing::write_workbook(input(), {{c.member, c.bytes}});
            std::atomic<bool> cancel{false};
            JobOptions options;
            options.threads = threads;
            options.cancel = &cancel;
            JobQueue queue;
            std::thread job([&] {
                process_excel({input(), output(), c.width, c.height}, queue, places_, options);
            });
            std::vector<JobMessage> messages;
            auto take_all = [&] {
                while (std::optional<JobMessage> m = queue.try_take()) {
                    messages.push_back(std::move(*m));
                }
            };
            while (messages.empty()) {
                take_all();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Well inside the picture's work, which takes seconds when it is not stopped.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto asked = std::chrono::steady_clock::now();
            cancel = true;
            job.join();
            const auto stopped_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - asked);
            take_all();
            std::printf("[ stop     ] %s, %u workers: %lld ms\n", c.name.c_str(), threads,
                        static_cast<long long>(stopped_after.count()));

            EXPECT_LT(stopped_after, std::chrono::milliseconds(2000));
            ASSERT_EQ(messages.front().kind, "total");
            EXPECT_EQ(messages.back(), (JobMessage{"error", "Interrupted", 0, 0}));
            EXPECT_EQ(messages.size(), 2U) << "a stopped picture is not reported";
            EXPECT_FALSE(testing::has_entry_with_prefix(temp_dir(), "Travik_"));
            EXPECT_FALSE(testing::has_entry_with_prefix(scratch_.path(), "Book_small.xlsx"));
            EXPECT_FALSE(fs::exists(log_dir())) << "a stop is no failure to log";
        }
    }
}

}  // namespace
}  // namespace travik

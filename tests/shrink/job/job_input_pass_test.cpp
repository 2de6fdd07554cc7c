// The input read in one pass: the test and the extraction together, pictures started as their
// files come out, and the same failures and results as one step after another.
#include "shrink/job/job.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/job/memory_budget.h"
#include "shrink/job/picture_runner.h"
#include "shrink/job/pool.h"
#include "shrink/picture/png_strips.h"
#include "shrink/platform.h"
#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

using testing::Member;

std::vector<Member> with_workbook(std::vector<Member> before, std::vector<Member> after = {}) {
    std::vector<Member> members = std::move(before);
    for (Member& m : testing::workbook_members()) {
        members.push_back(std::move(m));
    }
    members.insert(members.end(), after.begin(), after.end());
    return members;
}

// A workbook with two faults fails with the one the test of the whole archive would find
// before anything was extracted: a damaged member wherever it lies, then the first refused
// name, then what the extracted folder lacks. With several workers the pictures before the
// damaged member are already running when it is reached.
TEST_F(Job, a_damaged_member_wins_wherever_it_lies) {
    const std::string png = testing::make_picture(300, 200, "png");
    const std::string too_long(300, 'n');
    struct Case {
        std::string name;
        std::vector<Member> members;
        std::vector<std::string> damaged;  // stored members whose data are damaged
        std::string message;
    };
    const Case cases[] = {
        {"unsafe name before a damaged member",
         with_workbook({{"../evil.txt", "x"}}, {{"xl/media/image1.png", png, false}}),
         {"xl/media/image1.png"},
         "Input archive test failed: xl/media/image1.png"},
        {"damaged member before an unsafe name",
         with_workbook({{"xl/media/image1.png", png, false}}, {{"/etc/x", "x"}}),
         {"xl/media/image1.png"},
         "Input archive test failed: xl/media/image1.png"},
        {"link before a damaged member",
         with_workbook({{"xl/media/link.png", "image1.png", true, 0120777}},
                       {{"docProps/x.xml", "<x/>", false}}),
         {"docProps/x.xml"},
         "Input archive test failed: docProps/x.xml"},
        {"file and folder of one name, then a damaged member",
         with_workbook({{"xl/a", "x"}, {"xl/a/b.xml", "y"}}, {{"docProps/x.xml", "<x/>", false}}),
         {"docProps/x.xml"},
         "Input archive test failed: docProps/x.xml"},
        {"name the disk cannot hold, then a damaged member",
         with_workbook({{"xl/media/image1.png", png}, {"xl/" + too_long + ".xml", "x"}},
                       {{"docProps/x.xml", "<x/>", false}}),
         {"docProps/x.xml"},
         "Input archive test failed: docProps/x.xml"},
        {"no media folder and a damaged member",
         with_workbook({}, {{"docProps/x.xml", "<x/>", false}}),
         {"docProps/x.xml"},
         "Input archive test failed: docProps/x.xml"},
        {"only GIF pictures and a damaged member",
         with_workbook({{"xl/media/a.gif", "GIF89a"}}, {{"docProps/x.xml", "<x/>", false}}),
         {"docProps/x.xml"},
         "Input archive test failed: docProps/x.xml"},
        {"pictures running, then a damaged member last",
         with_workbook({{"xl/media/image1.png", png}, {"xl/media/image2.png", png}},
                       {{"docProps/x.xml", std::string(200000, 'x'), false}}),
         {"docProps/x.xml"},
         "Input archive test failed: docProps/x.xml"},
        // Regression: a folder's data went untested, as it has no file to write them to.
        {"a folder member whose data are damaged",
         with_workbook({{"xl/media/image1.png", png}}, {{"xl/extra/", "<x/>", false}}),
         {"xl/extra/"},
         "Input archive test failed: xl/extra/"},
        {"two damaged members: the first",
         with_workbook({{"xl/media/image1.png", png}, {"xl/a.xml", "<a/>", false}},
                       {{"xl/b.xml", "<b/>", false}}),
         {"xl/b.xml", "xl/a.xml"},
         "Input archive test failed: xl/a.xml"},
        {"an unsafe name and no media folder",
         with_workbook({}, {{"../evil.txt", "x"}}),
         {},
         "Unsafe path in Excel archive: ../evil.txt"},
        {"a link before an unsafe name",
         with_workbook({{"xl/media/image1.png", png}, {"xl/l.png", "x", true, 0120777}},
                       {{"../evil.txt", "x"}}),
         {},
         "Symbolic link is not allowed: xl/l.png"},
    };
    const std::string existing = "the output of an earlier run";
    for (const unsigned threads : {1U, 4U}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " workers");
            testing::write_zip(input(), c.members);
            for (const std::string& damaged : c.damaged) {
                testing::corrupt_member(input(), damaged);
            }
            testing::write_bytes(output(), existing);
            JobOptions options;
            options.threads = threads;

            const std::vector<JobMessage> messages = run(150, 150, options);

            ASSERT_EQ(messages.size(), 1U) << ::testing::PrintToString(messages);
            expect_error_with_log(messages[0], c.message);
            EXPECT_EQ(testing::read_bytes(output()), existing);
            EXPECT_FALSE(fs::exists(scratch_ / "evil.txt"));
            EXPECT_FALSE(fs::exists(temporary_output_path(output())));
        }
    }
}

// Pictures stored out of list order, between other members and beside names of equal sort keys,
// post and write what one after another gives.
TEST_F(Job, pictures_started_as_they_come_out_give_the_sequential_result) {
    std::string sheet;
    for (int i = 0; i < 20000; ++i) {
        sheet += "<row r=\"" + std::to_string(i) + "\"><v>" + std::to_string(i % 89) + "</v></row>";
    }
    testing::write_workbook(input(),
                            {{"xl/media/image10.jpg", testing::make_picture(400, 300, "jpg")},
                             {"xl/worksheets/sheet2.xml", sheet},
                             {"xl/media/img007.png", testing::make_picture(300, 200, "png")},
                             {"xl/media/IMG7.png", testing::make_picture(250, 200, "png")},
                             {"xl/media/image2.png", testing::make_picture(120, 100, "png")},
                             {"xl/media/sub/image3.png", testing::make_picture(300, 300, "png")},
                             {"xl/media/image1.webp", testing::make_picture(500, 200, "webp")},
                             {"xl/worksheets/sheet3.xml", sheet}});
    JobOptions sequential;
    sequential.threads = 1;
    const std::vector<JobMessage> expected = run(150, 150, sequential);
    ASSERT_EQ(expected.back().kind, "done") << expected.back().text;
    ASSERT_EQ(expected.front(), (JobMessage{"total", "", 0, 5}));
    const auto expected_members = members_by_name(output());

    for (const unsigned threads : {2U, 8U}) {
        SCOPED_TRACE(threads);
        JobOptions options;
        options.threads = threads;
        fs::remove(output());
        EXPECT_EQ(run(150, 150, options), expected);
        EXPECT_EQ(members_by_name(output()), expected_members);
    }
}

// A picture whose file is still being written is never started, however free the workers.
TEST(PictureRunner, starts_a_pending_picture_only_once_it_is_ready) {
    testing::ScratchDir scratch;
    const std::string png = testing::make_picture(300, 200, "png");
    testing::write_bytes(scratch / "b.png", png);
    const std::vector<fs::path> pictures = {scratch / "a.png", scratch / "b.png"};
    WorkerPool pool(4);
    MemoryBudget budget(std::uint64_t{1} << 30, std::uint64_t{1} << 30);
    PictureSettings settings;
    settings.max_width = 150;
    settings.max_height = 150;
    PictureRunner runner(PictureRunner::Pending{}, pictures, settings, &pool, budget);
    runner.ready(1);
    runner.poll();
    EXPECT_EQ(runner.take(1, nullptr).result.status, "resized");
    // Only now does a.png exist: started before, it would have failed to open.
    testing::write_bytes(scratch / "a.png", png);
    runner.ready(0);
    EXPECT_EQ(runner.take(0, nullptr).result.status, "resized");
    // One more, added once the list is known.
    testing::write_bytes(scratch / "c.png", png);
    EXPECT_EQ(runner.take(runner.add(scratch / "c.png"), nullptr).result.status, "resized");
}

// The last pictures of a list run on while workers come free, so a screenshot-sized PNG among
// them is deflated in strips shared out on the pool; earlier ones are written by libvips. The
// files are the same with any number of workers, and every strip file holds the very pixels
// of the library's own.
TEST(PictureRunner, shares_out_the_last_pictures_pngs_with_the_same_bytes_on_any_workers) {
    testing::ScratchDir scratch;
    // Stored without compression, so that every re-encode is smaller and kept.
    const std::string large =
        testing::encode_image(testing::make_screenshot_like(1100, 1000), ".png[compression=0]");
    const std::string small = testing::make_picture(60, 40, "png");
    const std::size_t count = STRIPED_LAST_PICTURES + 1;
    auto names = [&](const fs::path& folder) {
        fs::create_directories(folder);
        std::vector<fs::path> pictures;
        for (std::size_t i = 0; i < count; ++i) {
            pictures.push_back(folder / ("image" + std::to_string(i + 10) + ".png"));
            testing::write_bytes(pictures.back(), i == 0 || i + 1 == count ? large : small);
        }
        return pictures;
    };
    PictureSettings settings;
    settings.max_width = 1080;
    settings.max_height = 980;
    MemoryBudget budget(std::uint64_t{1} << 30, std::uint64_t{1} << 30);
    std::vector<std::vector<std::string>> runs;
    for (const unsigned workers : {0U, 4U}) {
        std::optional<WorkerPool> pool;
        if (workers != 0) {
            pool.emplace(workers);
        }
        const std::vector<fs::path> pictures = names(scratch / std::to_string(workers));
        PictureRunner runner(pictures, settings, pool ? &*pool : nullptr, budget);
        std::vector<std::string> files;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string status = runner.take(i, nullptr).result.status;
            ASSERT_EQ(status, i == 0 || i + 1 == count ? "resized" : "skipped") << i;
            files.push_back(testing::read_bytes(pictures[i]));
        }
        runs.push_back(std::move(files));
    }
    EXPECT_TRUE(runs[0] == runs[1]);
    // The same two pictures alone, as any other job's would be written.
    const std::vector<fs::path> alone = names(scratch / "alone");
    for (const std::size_t i : {std::size_t{0}, count - 1}) {
        const PictureLimit limit{settings.max_width, settings.max_height, std::nullopt};
        ASSERT_EQ(resize_one_image(alone[i], limit, ImageOptions{}).status, "resized");
    }
    EXPECT_EQ(runs[1].front(), testing::read_bytes(alone.front()));
    EXPECT_NE(runs[1].back(), testing::read_bytes(alone.back()));
    EXPECT_TRUE(
        testing::raw_pixels(vips::VImage::new_from_buffer(runs[1].back(), "")) ==
        testing::raw_pixels(vips::VImage::new_from_file(path_to_utf8(alone.back()).c_str())));
}

}  // namespace
}  // namespace travik

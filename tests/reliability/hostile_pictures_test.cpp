// Pictures built to exhaust the decoder are skipped, resized or failed like any other, never
// crash the job, and keep their bytes unless a smaller picture replaced them. Their time and peak
// memory are measured in bench/hostile_bench.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shrink/picture/image.h"
#include "shrink/job/job.h"
#include "tests/reliability/hostile_pictures.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {
namespace {

using testing::Member;
using testing::ScratchDir;

struct Hostile {
    std::string name;  // file name in xl/media
    std::string bytes;
    std::vector<std::string> outcomes;  // the statuses it may end with
};

std::vector<Hostile> hostile_pictures() {
    return {
        {"image1.png", testing::png_declaring(100000, 100000), {"failed"}},
        {"image2.png", testing::png_declaring(1000, 1000), {"failed"}},  // rows missing
        {"image3.jpg", testing::jpeg_declaring(65500, 65500), {"failed"}},
        {"image4.jpg", testing::jpeg_bomb(4000), {"resized"}},
        // More frames than are resized one by one: kept whole.
        {"image5.tif", testing::tiff_with_pages(2000, 1000, 8), {"skipped"}},
        {"image6.webp", testing::webp_with_frames(1000, 900, 16), {"skipped"}},
    };
}

TEST(HostilePictures, each_is_skipped_resized_or_failed_and_keeps_its_bytes_unless_replaced) {
    ScratchDir scratch;
    for (const Hostile& picture : hostile_pictures()) {
        SCOPED_TRACE(picture.name);
        const fs::path path = scratch / picture.name;
        testing::write_bytes(path, picture.bytes);

        const ImageResult result = resize_one_image(path, 800, 600);

        EXPECT_NE(std::find(picture.outcomes.begin(), picture.outcomes.end(), result.status),
                  picture.outcomes.end())
            << result.status << ": " << result.error;
        if (result.status == "resized") {
            EXPECT_LT(fs::file_size(path), picture.bytes.size());
            EXPECT_LE(result.new_size.width, 800);
            EXPECT_LE(result.new_size.height, 600);
        } else {
            EXPECT_EQ(testing::read_bytes(path), picture.bytes);
        }
        if (result.status == "failed") {
            EXPECT_FALSE(result.error.empty());
        }
        EXPECT_FALSE(fs::exists(resize_temporary_path(path)));
    }
}

TEST(HostilePictures, a_workbook_of_them_completes_with_one_line_each) {
    ScratchDir scratch;
    fs::create_directories(scratch / "tmp");
    std::vector<Member> members;
    for (Hostile& picture : hostile_pictures()) {
        members.push_back({"xl/media/" + picture.name, std::move(picture.bytes)});
    }
    members.push_back({"xl/media/image7.png", testing::make_picture(1000, 700, "png")});
    testing::write_workbook(scratch / "Book.xlsx", members);
    set_current_language(Language::en);

    JobQueue queue;
    process_excel({scratch / "Book.xlsx", scratch / "Book_small.xlsx", 800, 600}, queue,
                  {scratch / "logs", scratch / "tmp"});
    std::vector<JobMessage> messages;
    while (std::optional<JobMessage> m = queue.try_take()) {
        messages.push_back(std::move(*m));
    }

    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back().kind, "done") << messages.back().text;
    ASSERT_EQ(messages.size(), 1 + 2 * members.size() + 2);
    const std::string failed_tag =
        "[" + std::string(text_in(Language::en, TextKey::log_error)) + "]";
    std::size_t failed = 0;
    for (const JobMessage& m : messages) {
        failed += m.kind == "log" && m.text.rfind(failed_tag, 0) == 0;
    }
    EXPECT_EQ(failed, 3U);
    EXPECT_EQ(testing::read_zip(scratch / "Book_small.xlsx").size(),
              testing::workbook_members().size() + members.size());
    EXPECT_FALSE(testing::has_entry_with_prefix(scratch / "tmp", "Travik_"));
    set_current_language(Language::zh_CN);
}

// Regression: Qt's BMP reader filled the rows a truncated file lacks instead of failing, so half
// a picture came back "resized" with the rest blank and replaced the whole one.
TEST(HostilePictures, bmp_without_half_its_rows_fails_and_keeps_its_bytes) {
    ScratchDir scratch;
    const fs::path path = scratch / "image1.bmp";
    const std::string bytes = testing::bmp_missing_rows(2000, 2000, 1000);
    testing::write_bytes(path, bytes);

    const ImageResult result = resize_one_image(path, 800, 600);

    EXPECT_EQ(result.status, "failed");
    EXPECT_TRUE(testing::read_bytes(path) == bytes) << "the picture was replaced";
}

// Regression: Qt's reader refused to allocate more than 128 MB, so an A4 page scanned at 600 dpi
// (34.8 megapixels) failed with only "Unable to read image data".
TEST(HostilePictures, bmp_scan_above_qt_default_allocation_limit_is_resized) {
    ScratchDir scratch;
    const fs::path path = scratch / "image1.bmp";
    testing::write_bytes(path, testing::bmp_missing_rows(4960, 7016, 7016));

    const ImageResult result = resize_one_image(path, 800, 600);

    EXPECT_EQ(result.status, "resized") << result.error;
    EXPECT_EQ(result.new_size, (PixelSize{424, 600}));
}

}  // namespace
}  // namespace travik

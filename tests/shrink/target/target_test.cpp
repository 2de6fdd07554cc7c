// A target size through the whole job: a target that fits at once, one that needs a smaller
// box or lower quality, ones that cannot be met; the output at or under the target whenever the
// run succeeds, and untouched whenever it fails.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <vips/vips8>

#include "bench/workbooks.h"
#include "shrink/target/model.h"
#include "shrink/target/target.h"
#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

using namespace travik::testing;

std::string photo_jpeg(int width, int height, int quality = 95) {
    const std::string suffix = ".jpg[Q=" + std::to_string(quality) + "]";
    return encode_image(photo(width, height), suffix.c_str());
}

std::string random_bytes(std::size_t count) {
    std::mt19937 random(7);
    std::string out(count, '\0');
    for (char& c : out) {
        c = static_cast<char>(random() & 0xFF);
    }
    return out;
}

// Three photos and a PNG larger than the usual box, and a picture the job leaves alone.
std::vector<Member> photo_book(int width = 2000, int height = 1500) {
    return {{"xl/media/image1.jpeg", photo_jpeg(width, height)},
            {"xl/media/image2.jpeg", photo_jpeg(height, width)},
            {"xl/media/image3.jpeg", photo_jpeg(width, height)},
            {"xl/media/image4.png", make_picture(width * 17 / 20, height * 17 / 20, "png")},
            {"xl/media/image5.emf", std::string(2000, 'e')}};
}

class Target : public Job {
  protected:
    // The output's size after an ordinary run at the box (ppi 0) or as shown.
    std::uint64_t ordinary_size(std::int64_t width, std::int64_t height) {
        const std::vector<JobMessage> messages = run(width, height);
        EXPECT_EQ(messages.back().kind, "done");
        const std::uint64_t size = fs::file_size(output());
        fs::remove(output());
        return size;
    }

    TargetResult fit(std::uint64_t target, JobArgs args) {
        args.input = input();
        args.output = output();
        JobQueue queue;
        const TargetResult result = process_to_target(args, target, queue, places_);
        messages_.clear();
        while (std::optional<JobMessage> m = queue.try_take()) {
            messages_.push_back(std::move(*m));
        }
        EXPECT_FALSE(has_entry_with_prefix(output().parent_path(), "Travik_"));
        EXPECT_FALSE(has_entry_with_prefix(temp_dir(), "Travik_"));
        return result;
    }

    // One job's messages: one "total" first, a line and a step per picture, "sizes", "done".
    void expect_one_job(std::size_t pictures) {
        ASSERT_EQ(messages_.size(), 2 * pictures + 3);
        EXPECT_EQ(messages_.front().kind, "total");
        EXPECT_EQ(messages_.front().count, pictures);
        EXPECT_EQ(messages_[messages_.size() - 2].kind, "sizes");
        EXPECT_EQ(messages_.back(), (JobMessage{"done", path_to_utf8(output()), 0, 0}));
    }

    std::vector<JobMessage> messages_;
};

TEST_F(Target, MetTargetsLeaveTheOutputAtOrUnderThemInFewPasses) {
    write_workbook(input(), photo_book());
    const std::uint64_t ordinary = ordinary_size(1600, 1200);
    struct Case {
        const char* what;
        double share;  // of the ordinary run's size
        unsigned ppi;
        bool smaller_box;
    };
    for (const Case& c : {Case{"fits at once", 1.5, 0, false}, Case{"a smaller box", 0.55, 0, true},
                          Case{"a smaller box, as shown", 0.55, 220, true},
                          Case{"much smaller", 0.35, 0, true}}) {
        SCOPED_TRACE(c.what);
        const auto target = static_cast<std::uint64_t>(c.share * static_cast<double>(ordinary));
        const TargetResult result = fit(target, {{}, {}, 1600, 1200, c.ppi});
        ASSERT_TRUE(result.met) << messages_.back().text;
        const std::uint64_t size = fs::file_size(output());
        EXPECT_EQ(result.size, size);
        EXPECT_LE(size, target);
        EXPECT_EQ(result.sizing.max_width < 1600, c.smaller_box);
        EXPECT_EQ(result.quality, 0U);
        if (c.smaller_box) {
            // Not at the floor: the result lands in the band from TARGET_LEAST_SHARE up.
            EXPECT_GE(static_cast<double>(size), TARGET_LEAST_SHARE * static_cast<double>(target));
            EXPECT_LE(result.passes, MAX_SCALING_PASSES + 1);
            EXPECT_EQ(result.sizing.ppi == 0, c.ppi == 0);
        } else {
            EXPECT_EQ(result.passes, 1U);
        }
        expect_one_job(4);
        EXPECT_NE(target_line(result).find("Target "), std::string::npos);
        fs::remove(output());
    }
}

TEST_F(Target, ScreenshotsLandInTheBandThoughTheirBytesJumpWithTheirSize) {
    // Rows of text-like marks: whether they meet the pixel grid at a size makes the PNG's bytes
    // jump, so that no smooth curve through a few sizes predicts them.
    std::vector<Member> members;
    const bench::Size sizes[] = {{1920, 1080}, {2560, 1440}, {2880, 1800}, {1920, 1200}};
    for (int i = 0; i < 4; ++i) {
        members.push_back({"xl/media/image" + std::to_string(i + 1) + ".png",
                           bench::screenshot_png(sizes[i], 10 * i + 1), false});
    }
    write_workbook(input(), members);
    const std::uint64_t ordinary = ordinary_size(1600, 1200);
    for (const double share : {0.7, 0.45}) {
        SCOPED_TRACE(share);
        const auto target = static_cast<std::uint64_t>(share * static_cast<double>(ordinary));
        const TargetResult result = fit(target, {{}, {}, 1600, 1200, 0});
        ASSERT_TRUE(result.met) << messages_.back().text;
        const std::uint64_t size = fs::file_size(output());
        EXPECT_LE(size, target);
        EXPECT_GE(static_cast<double>(size), TARGET_LEAST_SHARE * static_cast<double>(target));
        EXPECT_LE(result.passes, MAX_SCALING_PASSES + 1);
        expect_one_job(4);
        fs::remove(output());
    }
}

TEST_F(Target, AtTheFloorTheQualityGoesDownAndTheSummaryMayNoteIt) {
    // Already near the floor: only the quality can make them smaller.
    write_workbook(input(), {{"xl/media/image1.jpeg", photo_jpeg(640, 480, 95)},
                             {"xl/media/image2.jpeg", photo_jpeg(600, 500, 95)}});
    const std::uint64_t ordinary = ordinary_size(1600, 1200);
    const auto target = static_cast<std::uint64_t>(0.8 * static_cast<double>(ordinary));
    JobArgs args{input(), output(), 1600, 1200, 0};
    JobQueue queue;
    const TargetResult result =
        process_to_target(args, target, queue, places_, {}, TargetOptions{true, {}});
    ASSERT_TRUE(result.met);
    EXPECT_LE(fs::file_size(output()), target);
    EXPECT_NE(result.quality, 0U);
    EXPECT_LT(result.quality, static_cast<unsigned>(JPEG_QUALITY));
    EXPECT_NE(target_line(result).find(", JPEG/WebP quality " + std::to_string(result.quality)),
              std::string::npos)
        << target_line(result);
    std::string summary;
    while (std::optional<JobMessage> m = queue.try_take()) {
        if (m->kind == "sizes") {
            summary = m->text;
        }
    }
    EXPECT_NE(summary.find("quality"), std::string::npos) << summary;
}

TEST_F(Target, TargetsThatCannotBeMetFailAndLeaveTheOutputAsItWas) {
    struct Case {
        const char* what;
        std::vector<Member> extra;
        std::uint64_t target;
        std::string message;  // the start of the failure text
        std::string names;    // a member the message names
    };
    const std::vector<Case> cases = {
        {"the fixed part alone is too large",
         {{"xl/media/image1.jpeg", photo_jpeg(1200, 900)},
          {"xl/embeddings/oleObject1.bin", random_bytes(300000)}},
         200000,
         "Target not met: the parts that cannot get smaller take ",
         "xl/embeddings/oleObject1.bin"},
        {"the fixed part is found too large after the first pass",
         {{"xl/media/image1.jpeg", photo_jpeg(1200, 900)},
          {"xl/embeddings/video.mp4", random_bytes(200000), false}},
         195000,
         "Target not met: the parts that cannot get smaller take ",
         "xl/embeddings/video.mp4"},
        {"the pictures are at the floor",
         {{"xl/media/image1.jpeg", photo_jpeg(2000, 1500)},
          {"xl/media/image2.jpeg", photo_jpeg(2000, 1500)}},
         20000,
         "Target not met: ",
         "at the smallest sizing"},
        {"nothing to shrink", {}, 100000, "xl/media not found", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_workbook(input(), c.extra);
        write_bytes(output(), "the user's old output");
        const TargetResult result = fit(c.target, {{}, {}, 1600, 1200, 0});
        EXPECT_FALSE(result.met);
        ASSERT_FALSE(messages_.empty());
        const JobMessage& last = messages_.back();
        ASSERT_EQ(last.kind, "error");
        EXPECT_EQ(last.text.rfind(c.message, 0), 0U) << last.text;
        EXPECT_NE(last.text.find(c.names), std::string::npos) << last.text;
        EXPECT_NE(last.text.find("\n\nLog: "), std::string::npos) << last.text;
        // A failure posts nothing of the passes before its one "error".
        EXPECT_EQ(messages_.size(), 1U);
        EXPECT_EQ(read_bytes(output()), "the user's old output");
    }
}

TEST_F(Target, TheFixedPartFailsBeforeAnyPass) {
    write_workbook(input(), {{"xl/media/image1.jpeg", photo_jpeg(800, 600)},
                             {"xl/embeddings/oleObject1.bin", random_bytes(500000)}});
    const TargetResult result = fit(100000, {{}, {}, 1600, 1200, 0});
    EXPECT_FALSE(result.met);
    EXPECT_EQ(result.passes, 0U);
    EXPECT_FALSE(fs::exists(output()));
}

TEST(TargetSize, ReadsSizesInUnitsOf1024) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    for (const Case& c : {Case{"10MB", 10ULL << 20}, Case{"7.3MB", 7654604},
                          Case{"500KB", 512000}, Case{" 500 kb ", 512000}, Case{"2GB", 2ULL << 30},
                          Case{"1234", 1234}, Case{"12B", 12}, Case{"0MB", std::nullopt},
                          Case{"MB", std::nullopt}, Case{"-5MB", std::nullopt},
                          Case{"5TB", std::nullopt}, Case{"1.MB", std::nullopt},
                          Case{"1e3", std::nullopt}, Case{"", std::nullopt},
                          Case{"99999999999999999999GB", std::nullopt}}) {
        EXPECT_EQ(parse_target_size(c.text), c.bytes) << c.text;
    }
}

TEST(TargetModel, FloorKeepsTheLargestPictureAt640AndTheBoxAbove100) {
    PassSample pass;
    pass.factor = 1.0;
    pass.size = 1000000;
    pass.fixed = 10000;
    PictureSample big{"a.jpeg", true, true, {4000, 3000}, {1600, 1200}, 600000, 900000};
    PictureSample small{"b.jpeg", true, false, {300, 200}, {300, 200}, 50000, 50000};
    pass.pictures = {big, small};
    const SizeModel model({1600, 1200, 0}, {pass});
    EXPECT_NEAR(model.floor_factor(), 640.0 / 1600.0, 1e-4);
    // Smaller factors never predict more bytes, and the small picture keeps its own.
    EXPECT_LT(model.predicted(0.5), model.predicted(0.8));
    EXPECT_NEAR(model.predicted(1.0), 10000.0 + 600000 + 50000, 1.0);
    const std::optional<double> factor = model.largest_within(400000, model.floor_factor(), 1.0);
    ASSERT_TRUE(factor);
    EXPECT_LE(model.predicted(*factor), 400000.0);
    EXPECT_FALSE(model.largest_within(20000, model.floor_factor(), 1.0));
    // A tiny box: its sides stay above 100 before the pictures reach 640.
    const SizeModel tiny({200, 150, 0}, {pass});
    EXPECT_GE(tiny.floor_factor(), 101.0 / 150.0);
}

TEST(TargetModel, SizesAtAFactorAreThoseThePassWrites) {
    PassSample pass;
    pass.size = 1000000;
    // Resized in the box; turned by its EXIF orientation (stored tall, written wide); within it.
    pass.pictures = {{"a.png", true, true, {3840, 2160}, {1600, 900}, 500000, 900000},
                     {"b.jpeg", true, true, {3000, 4000}, {1600, 1200}, 300000, 800000},
                     {"c.png", true, false, {700, 500}, {700, 500}, 50000, 50000}};
    const SizeModel model({1600, 1200, 0}, {pass});
    struct Case {
        std::size_t picture;
        double factor;
        PixelSize size;
    };
    // The box 1600x1200 at 0.5 is 800x600, at 0.333 it is 532x399 (rounded down); each side of
    // the picture is then rounded to the nearest.
    for (const Case& c : {Case{0, 0.5, {800, 450}}, Case{0, 0.333, {532, 299}},
                          Case{1, 0.5, {800, 600}}, Case{1, 0.333, {532, 399}},
                          Case{2, 0.5, {700, 500}}, Case{2, 0.333, {532, 380}}}) {
        EXPECT_EQ(model.size_at(c.picture, c.factor), c.size) << c.picture << " at " << c.factor;
    }
}

}  // namespace
}  // namespace travik

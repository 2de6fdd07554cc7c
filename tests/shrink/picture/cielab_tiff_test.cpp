// 8-bit CIELAB TIFFs read through their raw samples, as where libvips refuses them: the same
// colours as written, and only such files are touched.
#include "shrink/picture/cielab_tiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vips/vips8>

#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::ScratchDir;
using vips::VImage;

const std::vector<double> LEFT_LAB = {50, 20, -30};
const std::vector<double> RIGHT_LAB = {80, -40, 60};

// Two colours side by side, stored as 8-bit CIELAB.
std::string cielab_tiff() {
    const VImage x = VImage::xyz(64, 32).extract_band(0);
    const VImage lab = (x < 32)
                     .ifthenelse(LEFT_LAB, VImage::black(64, 32, VImage::option()->set("bands", 3))
                                               .cast(VIPS_FORMAT_FLOAT)
                                               .new_from_image(RIGHT_LAB))
                     .cast(VIPS_FORMAT_FLOAT)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_LAB));
    // libvips writes packed Lab as 8-bit CIELAB.
    return testing::encode_image(lab.Lab2LabQ(), ".tif");
}

void expect_lab_at(const VImage& lab, int x, const std::vector<double>& expected) {
    const std::vector<double> seen = lab.getpoint(x, 10);
    ASSERT_GE(seen.size(), 3U);
    // L is stored in 255 steps over 0 to 100 (and libvips' packed Lab rounds it again); a and b
    // as whole numbers.
    EXPECT_NEAR(seen[0], expected[0], 0.4);
    EXPECT_NEAR(seen[1], expected[1], 0.5);
    EXPECT_NEAR(seen[2], expected[2], 0.5);
}

TEST(CielabTiff, raw_samples_give_back_the_colours_written) {
    ScratchDir dir;
    const fs::path path = dir / "lab.tif";
    testing::write_bytes(path, cielab_tiff());
    const std::optional<std::string> marked = cielab_tiff_marked_rgb(path);
    ASSERT_TRUE(marked.has_value());
    const VImage raw = VImage::new_from_buffer(*marked, "");
    ASSERT_EQ(raw.interpretation(), VIPS_INTERPRETATION_sRGB);
    const VImage lab = lab_from_cielab_samples(raw);
    EXPECT_EQ(lab.interpretation(), VIPS_INTERPRETATION_LAB);
    expect_lab_at(lab, 5, LEFT_LAB);
    expect_lab_at(lab, 50, RIGHT_LAB);
}

TEST(CielabTiff, load_gives_lab_whichever_way_it_reads) {
    ScratchDir dir;
    const fs::path path = dir / "lab.tif";
    testing::write_bytes(path, cielab_tiff());
    VImage lab = load_tiff(path, VIPS_ACCESS_RANDOM, VIPS_FAIL_ON_ERROR);
    if (lab.coding() == VIPS_CODING_LABQ) {
        lab = lab.LabQ2Lab();
    }
    expect_lab_at(lab, 5, LEFT_LAB);
    expect_lab_at(lab, 50, RIGHT_LAB);
}

TEST(CielabTiff, other_files_are_left_to_libvips) {
    ScratchDir dir;
    const std::string lab = cielab_tiff();
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"srgb.tif", testing::make_picture(40, 30, "tif")},
        {"picture.png", testing::make_picture(40, 30, "png")},
        {"truncated.tif", lab.substr(0, 6)},
        {"directory_past_the_end.tif", lab.substr(0, 8)},
        {"empty.tif", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_bytes(dir / c.name, c.bytes);
        EXPECT_FALSE(cielab_tiff_marked_rgb(dir / c.name).has_value());
    }
    EXPECT_THROW(lab_from_cielab_samples(VImage::black(4, 4)), vips::VError);
}

TEST(CielabTiff, damaged_pixels_still_fail_the_load) {
    ScratchDir dir;
    const fs::path path = dir / "cut.tif";
    const std::string lab = cielab_tiff();
    // The header and directory whole, the pixel data cut short.
    testing::write_bytes(path, lab.substr(0, lab.size() / 2));
    EXPECT_THROW(
        {
            const VImage image = load_tiff(path, VIPS_ACCESS_SEQUENTIAL, VIPS_FAIL_ON_ERROR);
            (void)image.avg();
        },
        vips::VError);
}

}  // namespace
}  // namespace travik

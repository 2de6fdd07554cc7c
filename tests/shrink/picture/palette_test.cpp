// PNG palette mode of resize_one_image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;
using vips::VImage;

// Noise-like detail that 256 colours cannot hold.
VImage photo_like(int width, int height) {
    const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 45.0));
    const VImage x = VImage::xyz(width, height).extract_band(0);
    const VImage y = VImage::xyz(width, height).extract_band(1);
    return VImage::bandjoin(
               {noise + x * 0.2, noise * 0.7 + y * 0.2 + 40, (x + y) * 0.15 + noise * 0.5})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

int png_colour_type(const std::string& png) {
    return static_cast<unsigned char>(png.at(25));
}

int png_bit_depth(const std::string& png) {
    return static_cast<unsigned char>(png.at(24));
}

ImageOptions palette(unsigned quality = PNG_PALETTE_DEFAULT_QUALITY) {
    ImageOptions options;
    options.png_palette_quality = quality;
    return options;
}

double psnr(const VImage& a, const VImage& b) {
    const VImage d = a.cast(VIPS_FORMAT_DOUBLE) - b.cast(VIPS_FORMAT_DOUBLE);
    const double mse = (d * d).avg();
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(png_palette, screenshot_shrinks_and_the_default_stays_as_it_was) {
    ScratchDir dir;
    // Not so small that the gain hangs on the resampler's rounding.
    const std::string source = testing::encode_image(testing::make_screenshot_like(1600, 1000), ".png");
    write_bytes(dir / "lossless.png", source);
    write_bytes(dir / "default.png", source);
    write_bytes(dir / "palette.png", source);
    const ImageResult lossless = resize_one_image(dir / "lossless.png", 1000, 800);
    const ImageResult by_default = resize_one_image(dir / "default.png", 1000, 800, ImageOptions{});
    const ImageResult reduced = resize_one_image(dir / "palette.png", 1000, 800, palette());
    // A screenshot's anti-aliased edges resample into more colours: lossless it grows.
    EXPECT_EQ(lossless.status, "skipped") << lossless.error;
    EXPECT_EQ(by_default.status, lossless.status);
    EXPECT_TRUE(read_bytes(dir / "default.png") == source);
    ASSERT_EQ(reduced.status, "resized") << reduced.error;
    EXPECT_EQ(reduced.new_size, (PixelSize{1000, 625}));

    const std::string out = read_bytes(dir / "palette.png");
    EXPECT_EQ(png_colour_type(out), 3);
    EXPECT_EQ(png_bit_depth(out), 8);
    // Against the lossless version of the same size, written here without the size rule.
    const VImage reference =
        VImage::new_from_file(path_to_utf8(dir / "lossless.png").c_str())
            .resize(1000.0 / 1600.0, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    save_resized_image(reference, dir / "reference.png");
    EXPECT_LT(out.size(), fs::file_size(dir / "reference.png") / 2);
    const VImage written = VImage::new_from_file(path_to_utf8(dir / "palette.png").c_str());
    ASSERT_EQ(written.width(), reference.width());
    ASSERT_EQ(written.height(), reference.height());
    EXPECT_GE(psnr(written, reference), PNG_PALETTE_MIN_PSNR);
}

// A flat colour fading from clear to opaque: a palette passes the quality floor but is ten
// times the size of the lossless PNG.
VImage fading_transparency(int width, int height) {
    const VImage x = VImage::xyz(width, height).extract_band(0);
    const VImage flat = (VImage::black(width, height, VImage::option()->set("bands", 3)) +
                         std::vector{40.0, 90.0, 200.0})
                            .cast(VIPS_FORMAT_UCHAR);
    return flat.bandjoin((x * 255.0 / width).cast(VIPS_FORMAT_UCHAR))
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Regression (fading transparency): a palette that passed the floor was kept however large.
TEST(png_palette, lossless_is_kept_when_the_palette_is_worse_or_larger) {
    struct Case {
        const char* name;
        VImage picture;
        int colour_type;
    };
    const Case cases[] = {
        {"a photo loses too much as a palette", photo_like(900, 700), 2},  // truecolour
        {"fading transparency is larger as a palette", fading_transparency(800, 600), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Uncompressed, so the lossless version at the smaller size is sure to be smaller.
        const std::string source = testing::encode_image(c.picture, ".png[compression=0]");
        write_bytes(dir / "lossless.png", source);
        write_bytes(dir / "palette.png", source);
        ASSERT_EQ(resize_one_image(dir / "lossless.png", 600, 600).status, "resized");
        const ImageResult result = resize_one_image(dir / "palette.png", 600, 600, palette());
        ASSERT_EQ(result.status, "resized") << result.error;
        const std::string out = read_bytes(dir / "palette.png");
        EXPECT_EQ(png_colour_type(out), c.colour_type);
        EXPECT_TRUE(out == read_bytes(dir / "lossless.png"));
    }
}

TEST(png_palette, transparency_survives_in_trns) {
    ScratchDir dir;
    const int width = 1200;
    const int height = 800;
    const VImage x = VImage::xyz(width, height).extract_band(0);
    // Left third clear, middle third half-transparent, right third opaque.
    const VImage alpha = (x < width / 3)
                             .ifthenelse(0, (x < 2 * width / 3).ifthenelse(128, 255))
                             .cast(VIPS_FORMAT_UCHAR);
    const VImage rgba = testing::make_screenshot_like(width, height).bandjoin(alpha);
    const fs::path path = dir / "image1.png";
    write_bytes(path, testing::encode_image(rgba, ".png[compression=0]"));
    const ImageResult result = resize_one_image(path, 600, 600, palette());
    ASSERT_EQ(result.status, "resized") << result.error;
    const std::string out = read_bytes(path);
    EXPECT_EQ(png_colour_type(out), 3);
    EXPECT_NE(out.find("tRNS"), std::string::npos);
    const VImage after = VImage::new_from_file(path_to_utf8(path).c_str());
    ASSERT_EQ(after.bands(), 4);
    EXPECT_EQ(after.getpoint(50, 200)[3], 0.0);
    EXPECT_NEAR(after.getpoint(300, 200)[3], 128.0, 3.0);
    EXPECT_EQ(after.getpoint(550, 200)[3], 255.0);
    // The half-transparent area keeps the panel's colour under the alpha (a row between the
    // lines of text).
    const std::vector<double> half = after.getpoint(300, 24);
    const std::vector<double> expected = {236, 240, 247};
    for (int b = 0; b < 3; ++b) {
        EXPECT_NEAR(half[static_cast<std::size_t>(b)], expected[static_cast<std::size_t>(b)], 12.0);
    }
}

TEST(png_palette, fitting_png_is_replaced_only_when_smaller) {
    ScratchDir dir;
    const VImage small = testing::make_screenshot_like(600, 400);
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    };
    const Case cases[] = {
        {"stored uncompressed: smaller as a palette",
         testing::encode_image(small, ".png[compression=0]"), "resized"},
        {"already a tight palette", testing::encode_image(small, ".png[palette,Q=40,colours=16]"),
         "skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "image1.png";
        write_bytes(path, c.bytes);
        const ImageResult result = resize_one_image(path, 800, 600, palette());
#ifdef _WIN32
        // The Windows libvips (newer quantiser, zlib-ng) may still shave bytes off a palette
        // picture; whether it then replaces it is what counts, and is checked below.
        const bool status_is_exact = std::string_view(c.status) == "resized";
#else
        const bool status_is_exact = true;
#endif
        if (status_is_exact) {
            EXPECT_EQ(result.status, c.status) << result.error;
        }
        EXPECT_EQ(result.old_size, (PixelSize{600, 400}));
        EXPECT_EQ(result.new_size, (PixelSize{600, 400}));
        const std::string after = read_bytes(path);
        if (result.status == std::string("resized")) {
            EXPECT_LT(after.size(), c.bytes.size());
        } else {
            EXPECT_TRUE(after == c.bytes) << "the picture file changed";
        }
        EXPECT_FALSE(fs::exists(resize_temporary_path(path)));
    }
    // Without the mode, or for another format, a fitting picture is left alone.
    const std::string uncompressed = testing::encode_image(small, ".png[compression=0]");
    write_bytes(dir / "image2.png", uncompressed);
    EXPECT_EQ(resize_one_image(dir / "image2.png", 800, 600).status, "skipped");
    const std::string tiff = testing::encode_image(small, ".tif");
    write_bytes(dir / "image3.tif", tiff);
    EXPECT_EQ(resize_one_image(dir / "image3.tif", 800, 600, palette()).status, "skipped");
    EXPECT_TRUE(read_bytes(dir / "image3.tif") == tiff);
}

}  // namespace
}  // namespace travik

// Encodings given up once they reach the size of the picture they would replace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/picture/encoders.h"
#include "tests/shrink/picture/image_fixture.h"

namespace travik {
namespace {

// Grain that every encoder stores in many bytes.
VImage grain(int width, int height) {
    const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 40.0));
    return VImage::bandjoin({noise, noise + 20.0, noise - 20.0})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

TEST(encode_below, writes_the_same_bytes_below_the_limit_and_gives_up_at_it) {
    init_image_library();
    ScratchDir dir;
    const VImage image = grain(300, 200).copy_memory();
    for (const char* name : {"a.jpg", "a.png"}) {
        SCOPED_TRACE(name);
        const fs::path whole = dir / (std::string("whole_") + name);
        const fs::path capped = dir / name;
        encode(image, whole);
        const std::string expected = read_bytes(whole);
        ASSERT_GT(expected.size(), 1000U);

        EXPECT_TRUE(encode_below(image, capped, expected.size() + 1));
        EXPECT_TRUE(read_bytes(capped) == expected) << "the capped file differs";
        // As large as the old file is not smaller; far below it stops early.
        for (const std::size_t limit : {expected.size(), expected.size() / 3, std::size_t{1}}) {
            EXPECT_FALSE(encode_below(image, capped, limit)) << limit;
            EXPECT_LT(fs::file_size(capped), limit + 1);
            EXPECT_STREQ(vips_error_buffer(), "") << "a refusal left a message behind";
        }
    }
    // libtiff seeks in its file and libwebp writes only once it is done: both are written whole
    // and measured afterwards.
    for (const char* name : {"a.tif", "a.webp"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(encode_below(image, dir / name, 1));
        EXPECT_GT(fs::file_size(dir / name), 1000U);
    }
}

TEST(encode_below, an_unwritable_place_fails_with_the_librarys_message) {
    init_image_library();
    ScratchDir dir;
    const fs::path path = dir / "missing" / "a.png";
    std::string capped_message;
    std::string plain_message;
    try {
        encode_below(grain(40, 30), path, 1'000'000);
    } catch (const vips::VError& error) {
        capped_message = error.what();
    }
    vips_error_clear();
    try {
        encode(grain(40, 30), path);
    } catch (const vips::VError& error) {
        plain_message = error.what();
    }
    vips_error_clear();
    EXPECT_FALSE(capped_message.empty());
    EXPECT_EQ(capped_message, plain_message);
    // Refused at the first byte, before libvips may have made the file: still no "not smaller".
    for (const char* name : {"a.png", "a.jpg"}) {
        EXPECT_THROW(encode_below(grain(40, 30), dir / "missing" / name, 1), vips::VError) << name;
        vips_error_clear();
    }
}

// Black and white grain stored with one bit per pixel: resampled it needs eight, so its
// re-encode grows and stops early, at a sixth of its rows.
std::string growing_png() {
    const VImage noise = VImage::gaussnoise(1601, 1200, VImage::option()->set("sigma", 40.0));
    const VImage bits = (noise > 128.0).cast(VIPS_FORMAT_UCHAR).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    return encoded(bits, ".png[bitdepth=1,compression=9]");
}

TEST(resize_one_image, an_encoding_stopped_early_is_not_smaller_and_damage_still_fails) {
    init_image_library();
    ScratchDir dir;
    const std::string whole = growing_png();
    // Cut at nine tenths: the decoder fails near the bottom, long after the encoder has written
    // as many bytes as the file holds.
    const std::string cut = whole.substr(0, whole.size() * 9 / 10);
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    };
    const std::vector<Case> cases = {{"whole", whole, "skipped"}, {"cut short", cut, "failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "image7.png";
        write_bytes(path, c.bytes);
        const ImageResult result = resize_one_image(path, 1600, 1200);
        EXPECT_EQ(result.status, c.status) << result.error;
        if (result.status == "skipped") {
            EXPECT_EQ(result.old_size, (PixelSize{1601, 1200}));
            EXPECT_EQ(result.new_size, (PixelSize{1601, 1200}));
            EXPECT_EQ(result.error, "");
        } else {
            EXPECT_EQ(result.error.find("write error"), std::string::npos) << result.error;
            EXPECT_NE(result.error, "");
        }
        EXPECT_TRUE(read_bytes(path) == c.bytes) << "the picture file changed";
        expect_no_temporary(dir.path());
    }
}

TEST(resize_one_image, palette_mode_keeps_a_palette_smaller_than_a_lossless_given_up) {
    init_image_library();
    ScratchDir dir;
    // Few colours in fine noise, stored as the lossless encoder would store it: lossless again
    // is exactly as large (given up), while a palette holds every colour in far fewer bytes.
    const VImage noise = VImage::gaussnoise(400, 300, VImage::option()->set("sigma", 60.0));
    const VImage levels = (noise > 128.0).ifthenelse(std::vector<double>{200, 40, 90},
                                                     std::vector<double>{30, 160, 220});
    const VImage rgb = levels.cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                           .copy_memory();
    const fs::path path = dir / "image2.png";
    encode(rgb, path);
    const std::uintmax_t old_bytes = fs::file_size(path);
    ASSERT_FALSE(encode_below(rgb, dir / "again.png", old_bytes));

    ImageOptions options;
    options.png_palette_quality = PNG_PALETTE_DEFAULT_QUALITY;
    const ImageResult result = resize_one_image(path, 800, 600, options);
    EXPECT_EQ(result.status, "resized") << result.error;
    EXPECT_LT(fs::file_size(path), old_bytes);
    const VImage after = load(path);
    EXPECT_EQ((after - rgb).abs().max(), 0.0) << "the palette lost a colour";
    expect_no_temporary(dir.path());
}

}  // namespace
}  // namespace travik

// Large PNGs written in strips: libvips' file from one strip, the same pixels from many, and
// files that libpng itself reads.
#include "shrink/picture/png_strips.h"

#include <gtest/gtest.h>
#ifdef TRAVIK_HAVE_LIBPNG
#include <png.h>
#endif

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/job/pool.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/shrink/picture/image_fixture.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

using testing::raw_pixels;

// Black rows, flat panels, sharp text-like edges and grain: every filter type wins some rows.
VImage mixed(int width, int height, int bands) {
    const VImage shot = testing::make_screenshot_like(width, height)
                            .extract_band(0, VImage::option()->set("n", 3))
                            .cast(VIPS_FORMAT_FLOAT);
    const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 30.0));
    const VImage y = VImage::xyz(width, height).extract_band(1);
    const VImage lower = (y > height / 2) / 255;  // 0 above, 1 below
    const VImage rgb =
        VImage::bandjoin({noise, noise * 0.8, noise + 10.0}) * lower + shot * (1 - lower);
    VImage out = bands <= 2 ? rgb.extract_band(1) : rgb;
    if (bands == 2 || bands == 4) {
        out = out.bandjoin(VImage::xyz(width, height).extract_band(0) % 256);
    }
    // Black rows on top, where no filter beats none and ties go to the first.
    out = out * ((y >= 6) / 255);
    return out.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set(
            "interpretation", bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

std::string libvips_png(const VImage& image) {
    VipsBlob* blob = image.pngsave_buffer(VImage::option()
                                              ->set("compression", 9)
                                              ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                                              ->set("strip", true));
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::string bytes(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

#ifndef TRAVIK_HAVE_LIBPNG
// Where libpng is not at hand: libvips failing on any fault, chunk and Deflate checksums too.
VImage strict_load(const fs::path& path) {
    return VImage::pngload(path_to_utf8(path).c_str(),
                           VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
}
#endif

#ifdef TRAVIK_HAVE_LIBPNG
// The pixels as libpng reads them, band for band as stored.
std::vector<unsigned char> read_with_libpng(const std::string& png, int bands) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    static constexpr png_uint_32 FORMATS[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                              PNG_FORMAT_RGBA};
    image.format = FORMATS[bands];
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    return pixels;
}
#endif

#ifndef _WIN32
// Pillow, a reader apart from libpng and libvips with Python's own zlib: whether it reads these
// pixels from the PNG at path; nothing where python3 has no Pillow.
std::optional<bool> pillow_reads(const fs::path& path, const std::vector<unsigned char>& pixels) {
    static const bool present = std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
    if (!present) {
        return std::nullopt;
    }
    const fs::path expected = path.string() + ".raw";
    write_bytes(expected, std::string(pixels.begin(), pixels.end()));
    const std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; "
        "im = Image.open(sys.argv[1]); im.load(); "
        "sys.exit(im.tobytes() != open(sys.argv[2], 'rb').read())\" '" +
        path.string() + "' '" + expected.string() + "'";
    return std::system(command.c_str()) == 0;
}
#endif

// A folder to write in and workers to write with.
class png_strips_written : public ::testing::Test {
  protected:
    void SetUp() override { init_image_library(); }
    ScratchDir dir;
    WorkerPool pool{4};
};

TEST_F(png_strips_written, one_strip_is_libvips_file_and_many_keep_every_pixel) {
    for (const int bands : {1, 2, 3, 4}) {
        SCOPED_TRACE(std::to_string(bands) + " bands");
        // An odd width, so a row is no multiple of anything.
        const VImage image = mixed(403, 301, bands);
        const std::string expected = libvips_png(image);
        const fs::path path = dir / "a.png";

        ASSERT_TRUE(write_png_in_strips(image, path, UINT64_MAX, StripWork{}, SIZE_MAX));
#ifdef _WIN32
        // That build's libvips deflates with the zlib-ng inside its DLL, the strips with MinGW's
        // zlib: the same filtered rows in the same chunks, packed into a few other bytes. What
        // holds there is the same pixels in nearly the same size.
        EXPECT_NEAR(static_cast<double>(fs::file_size(path)), static_cast<double>(expected.size()),
                    static_cast<double>(expected.size()) * 0.005);
        EXPECT_TRUE(raw_pixels(strict_load(path)) == raw_pixels(image))
            << "one strip reads other pixels";
#else
        EXPECT_TRUE(read_bytes(path) == expected) << "one strip differs from libvips' file";
#endif

        // Strips of a few rows each, and a strip as short as a row.
        for (const std::size_t strip : {std::size_t{4096}, std::size_t{1}}) {
            SCOPED_TRACE("strips of " + std::to_string(strip) + " bytes");
            ASSERT_TRUE(write_png_in_strips(image, path, UINT64_MAX, StripWork{}, strip));
            const std::string alone = read_bytes(path);
            ASSERT_TRUE(write_png_in_strips(image, path, UINT64_MAX, StripWork{&pool}, strip));
            EXPECT_TRUE(read_bytes(path) == alone) << "the workers changed the bytes";
            if (strip > 1) {
                EXPECT_LT(static_cast<double>(alone.size()),
                          static_cast<double>(expected.size()) * 1.05);
            }
            const VImage back = load(path);
            EXPECT_EQ(back.bands(), bands);
            EXPECT_TRUE(raw_pixels(back) == raw_pixels(image)) << "libvips reads other pixels";
#ifndef _WIN32
            if (const std::optional<bool> pillow = pillow_reads(path, raw_pixels(image))) {
                EXPECT_TRUE(*pillow) << "Pillow reads other pixels";
            }
#endif
#ifdef TRAVIK_HAVE_LIBPNG
            EXPECT_TRUE(read_with_libpng(alone, bands) == raw_pixels(image))
                << "libpng reads other pixels";
#else
            EXPECT_TRUE(raw_pixels(strict_load(path)) == raw_pixels(image))
                << "a strict reader reads other pixels";
#endif
        }
    }
}

TEST_F(png_strips_written, a_file_that_would_reach_the_limit_or_is_stopped_is_not_written) {
    const VImage image = mixed(320, 240, 3);
    const fs::path path = dir / "a.png";
    ASSERT_TRUE(write_png_in_strips(image, path, UINT64_MAX, StripWork{&pool}, 4096));
    const std::uint64_t size = fs::file_size(path);
    for (const std::uint64_t limit : {size, size / 2, std::uint64_t{1}}) {
        EXPECT_FALSE(write_png_in_strips(image, path, limit, StripWork{&pool}, 4096)) << limit;
        EXPECT_EQ(fs::file_size(path), 0U);
    }
    EXPECT_TRUE(write_png_in_strips(image, path, size + 1, StripWork{&pool}, 4096));
    EXPECT_EQ(fs::file_size(path), size);
    // A stopped job: no strip starts, and the writer fails as the library's work does.
    const std::atomic<bool> stopped{true};
    EXPECT_THROW(write_png_in_strips(image, path, UINT64_MAX, StripWork{&pool, &stopped}, 4096),
                 vips::VError);
    // As libvips' saver fails there.
    EXPECT_THROW(
        write_png_in_strips(image, dir / "missing" / "a.png", UINT64_MAX, StripWork{&pool}, 4096),
        vips::VError);
    vips_error_clear();
}

TEST(png_strips, only_pictures_libvips_would_store_the_same_way) {
    init_image_library();
    const auto picture = [](int width, int height, int bands, VipsInterpretation kind,
                            VipsBandFormat format = VIPS_FORMAT_UCHAR) {
        return VImage::black(width, height, VImage::option()->set("bands", bands))
            .cast(format)
            .copy(VImage::option()->set("interpretation", kind));
    };
    VImage profiled = picture(2000, 1000, 3, VIPS_INTERPRETATION_sRGB).copy();
    static const char PROFILE[] = "not read here";
    vips_image_set_blob_copy(profiled.get_image(), VIPS_META_ICC_NAME, PROFILE, sizeof PROFILE);
    VImage palette = picture(2000, 1000, 3, VIPS_INTERPRETATION_sRGB).copy();
    palette.set("palette-bit-depth", 8);
    struct Case {
        const char* name;
        VImage image;
        bool strips;
    };
    const std::vector<Case> cases = {
        {"grey", picture(2000, 1000, 1, VIPS_INTERPRETATION_B_W), true},
        {"grey and alpha", picture(2000, 1000, 2, VIPS_INTERPRETATION_B_W), true},
        {"RGB", picture(2000, 1000, 3, VIPS_INTERPRETATION_sRGB), true},
        {"RGBA", picture(2000, 1000, 4, VIPS_INTERPRETATION_sRGB), true},
        {"below two megapixels", picture(1999, 1000, 3, VIPS_INTERPRETATION_sRGB), false},
        {"16 bits", picture(2000, 1000, 3, VIPS_INTERPRETATION_RGB16, VIPS_FORMAT_USHORT), false},
        {"three bands called grey", picture(2000, 1000, 3, VIPS_INTERPRETATION_B_W), false},
        {"CMYK", picture(2000, 1000, 4, VIPS_INTERPRETATION_CMYK), false},
        {"a colour profile", profiled, false},
        {"a palette source", palette, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writes_in_strips(c.image), c.strips) << c.name;
    }
}

}  // namespace
}  // namespace travik

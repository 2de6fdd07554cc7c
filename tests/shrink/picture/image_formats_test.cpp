/*
 * Resizes generated pictures in place and inspects what resize_one_image writes for each format. A
 * test encodes a picture, stores the bytes under a chosen name in a ScratchDir, calls
 * resize_one_image on that path and reads the same path back. The source encoding and the file
 * name are chosen separately, so many cases put PNG bytes behind another extension. Small byte
 * readers pull out facts that a decoded picture no longer shows, such as JPEG sampling factors and
 * TIFF compression; other checks load the result through libvips.
 */
#include "shrink/picture/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <vips/vips8>

#include "tests/shrink/picture/image_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

// Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the high
// half. Bytes 0x77 0x01 give 0x0177, which is 375. The caller must keep at + 1 inside the string,
// because operator[] checks no range.
std::uint16_t u16le(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The cast comes before the shift because u16le's result would otherwise promote to int, and a
// high half of 0x8000 or more would shift into the sign bit.
std::uint32_t u32le(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(u16le(s, at)) |
           (static_cast<std::uint32_t>(u16le(s, at + 2)) << 16);
}

// The (horizontal, vertical) sampling factors of each component in a JPEG frame header.
std::vector<std::pair<int, int>> jpeg_sampling(const std::string& jpeg) {
    // Starts at 2 to step over the SOI marker, then hops from segment to segment. The bound keeps
    // the marker, the length and the component count at i + 9 readable.
    for (std::size_t i = 2; i + 10 < jpeg.size();) {
        // A segment must begin with 0xFF. Anything else means the walk has lost its place, and the
        // empty list then fails the callers' check for three components.
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) {
            return {};
        }
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        // JPEG lengths are stored high byte first, so u16le cannot be used here.
        const std::size_t length =
            (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[i + 2])) << 8) |
            static_cast<unsigned char>(jpeg[i + 3]);
        // Baseline, extended and progressive frame headers. After the marker come length (2
        // bytes), precision (1), height (2) and width (2), which puts the component count at i +
        // 9.
        if (marker >= 0xC0 && marker <= 0xC2) {
            const int components = static_cast<unsigned char>(jpeg[i + 9]);
            std::vector<std::pair<int, int>> out;
            for (int c = 0; c < components; ++c) {
                // A component takes three bytes: identifier, sampling factors, quantisation table.
                // The + 1 picks the middle one, whose high four bits are horizontal: 0x22 gives
                // {2, 2}.
                const auto hv =
                    static_cast<unsigned char>(jpeg[i + 10 + static_cast<std::size_t>(c) * 3 + 1]);
                out.emplace_back(hv >> 4, hv & 0x0F);
            }
            return out;
        }
        // The stored length counts its own two bytes but not the two marker bytes, so a length of
        // 16 moves i by 18.
        i += 2 + length;
    }
    return {};
}

// The Compression tag of the first IFD of a little-endian TIFF.
int tiff_compression(const std::string& tiff) {
    // "II" marks little-endian order, the only one the byte readers understand. Other input gives
    // -1, which can never equal an expected compression value.
    if (tiff.rfind("II*", 0) != 0) {
        return -1;
    }
    const std::size_t ifd = u32le(tiff, 4);
    const int entries = u16le(tiff, ifd);
    for (int e = 0; e < entries; ++e) {
        // The directory opens with a two-byte entry count, followed by entries of 12 bytes: entry
        // 3 starts at ifd + 38.
        const std::size_t at = ifd + 2 + static_cast<std::size_t>(e) * 12;
        // An entry holds tag (2 bytes), type (2), count (4) and value (4). A single 16-bit value
        // sits at the start of the value field, hence offset 8.
        if (u16le(tiff, at) == 259) {
            return u16le(tiff, at + 8);
        }
    }
    return -1;
}

TEST(resize_one_image, encoder_follows_the_extension) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> check;
    };
    // The check reads raw bytes because the encoder's choices are what is tested. A TIFF
    // compression value of 5 is LZW.
    const Case cases[] = {
        {"image3.jpg",
         [](const std::string& out) {
             EXPECT_EQ(out.rfind("\xFF\xD8\xFF", 0), 0U);
             const auto sampling = jpeg_sampling(out);
             ASSERT_EQ(sampling.size(), 3U);
             EXPECT_EQ(sampling[0], (std::pair<int, int>{2, 2}));  // 4:2:0
             EXPECT_EQ(sampling[1], (std::pair<int, int>{1, 1}));
             EXPECT_EQ(sampling[2], (std::pair<int, int>{1, 1}));
         }},
        {"image3.JPEG", [](const std::string& out) { EXPECT_EQ(jpeg_sampling(out).size(), 3U); }},
        {"image3.png",
         [](const std::string& out) { EXPECT_EQ(out.rfind("\x89PNG\r\n\x1A\n", 0), 0U); }},
        {"image3.tif", [](const std::string& out) { EXPECT_EQ(tiff_compression(out), 5); }},
        {"image3.tiff", [](const std::string& out) { EXPECT_EQ(tiff_compression(out), 5); }},
        {"image3.webp",
         [](const std::string& out) {
             // WebP is a RIFF container: "RIFF", a four-byte size, then the form type at offset 8.
             EXPECT_EQ(out.substr(8, 4), "WEBP");
             EXPECT_NE(out.find("VP8 "), std::string::npos);  // lossy
             EXPECT_EQ(out.find("VP8L"), std::string::npos);
         }},
        {"image3.bmp",
         [](const std::string& out) {
             EXPECT_EQ(out.substr(0, 2), "BM");
             // The width follows 14 bytes of file header and the 4-byte size of the info header.
             EXPECT_EQ(u32le(out, 18), 375U);
         }},
    };
    // The source is an uncompressed PNG whatever the name says: the content decides the decoder.
    const std::string source = encoded(photo(500, 400), ".png[compression=0]");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / c.name;
        write_bytes(path, source);
        const ImageResult result = resize_one_image(path, 400, 300);
        ASSERT_EQ(result.status, "resized") << result.error;
        // 500 x 400 within 400 x 300 gives factors 0.8 and 0.75; the smaller one wins, so 375 x
        // 300.
        EXPECT_EQ(result.new_size, (PixelSize{375, 300}));
        c.check(read_bytes(path));
        if (path.extension() != ".bmp") {
            const VImage after = load(path);
            EXPECT_EQ(after.width(), 375);
            EXPECT_EQ(after.height(), 300);
        }
        expect_no_temporary(dir.path());
    }
}

TEST(resize_one_image, pixel_formats_reach_each_encoder) {
    struct Case {
        const char* name;
        VImage source;
        const char* format;  // how the source is stored
        const char* target;  // the picture's file name
        int bands;
        VipsBandFormat band_format;
    };
    const VImage rgba = photo(400, 300, 4);
    // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535. The
    // arithmetic yields floats in libvips, so the second cast returns to 16 bits.
    const VImage rgba16 =
        (rgba.cast(VIPS_FORMAT_USHORT) * 257)
            .cast(VIPS_FORMAT_USHORT)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const VImage grey = photo(400, 300).colourspace(VIPS_INTERPRETATION_B_W);
    // Only the interpretation changes, not the four bands of values, so the JPEG encoder stores
    // them as CMYK.
    const VImage cmyk =
        photo(400, 300, 4).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    const Case cases[] = {
        {"16-bit RGBA stays 16-bit in PNG", rgba16, ".png[compression=0]", "a.png", 4,
         VIPS_FORMAT_USHORT},
        {"16-bit RGBA becomes 8-bit RGB in JPEG", rgba16, ".png[compression=0]", "b.jpg", 3,
         VIPS_FORMAT_UCHAR},
        {"RGBA keeps its alpha in WebP", rgba, ".png[compression=0]", "c.webp", 4,
         VIPS_FORMAT_UCHAR},
        {"RGBA keeps its alpha in TIFF", rgba, ".png[compression=0]", "d.tif", 4,
         VIPS_FORMAT_UCHAR},
        {"grey becomes RGB in JPEG", grey, ".png[compression=0]", "e.jpg", 3, VIPS_FORMAT_UCHAR},
        {"grey stays grey in PNG", grey, ".png[compression=0]", "f.png", 1, VIPS_FORMAT_UCHAR},
        {"CMYK becomes RGB in JPEG", cmyk, ".jpg[Q=100]", "g.jpg", 3, VIPS_FORMAT_UCHAR},
        {"grey to BMP", grey, ".png[compression=0]", "h.bmp", 1, VIPS_FORMAT_UCHAR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / c.target;
        // The bytes follow c.format while the name follows c.target: b.jpg holds a 16-bit PNG
        // until the call.
        write_bytes(path, encoded(c.source, c.format));
        const ImageResult result = resize_one_image(path, 200, 200);
        ASSERT_EQ(result.status, "resized") << result.error;
        if (path.extension() == ".bmp") {
            const std::string out = read_bytes(path);
            EXPECT_EQ(out.substr(0, 2), "BM");
            EXPECT_EQ(u16le(out, 28), c.bands * 8);  // bits per pixel
            continue;
        }
        const VImage after = load(path);
        EXPECT_EQ(after.bands(), c.bands);
        EXPECT_EQ(after.format(), c.band_format);
        EXPECT_EQ(after.width(), 200);
        EXPECT_EQ(after.height(), 150);
    }
}

TEST(resize_one_image, reads_bmp_tiff_pages_and_palettes) {
    ScratchDir dir;
    {
        SCOPED_TRACE("BMP source, top-down and bottom-up alike");
        const fs::path path = dir / "image4.bmp";
        write_bytes(path, testing::make_picture(320, 240, "bmp"));
        const ImageResult result = resize_one_image(path, 160, 160);
        ASSERT_EQ(result.status, "resized") << result.error;
        EXPECT_EQ(result.old_size, (PixelSize{320, 240}));
        EXPECT_EQ(result.new_size, (PixelSize{160, 120}));
    }
    {
        SCOPED_TRACE("two-page TIFF keeps both pages");
        const fs::path path = dir / "image5.tif";
        VImage pages = photo(300, 400).copy();
        // Splits the 400 rows into two pages of 200. The copy above gives an image whose metadata
        // can be set.
        pages.set("page-height", 200);
        write_bytes(path, encoded(pages, ".tif"));
        const ImageResult result = resize_one_image(path, 150, 150);
        ASSERT_EQ(result.status, "resized") << result.error;
        // Sizes are reported per page: 300 x 200 halves to 150 x 100, although the joined strip is
        // 200 high.
        EXPECT_EQ(result.new_size, (PixelSize{150, 100}));
        // By default libvips loads the first page only; n = -1 joins all pages into one tall
        // image.
        const VImage after =
            VImage::new_from_file(path_to_utf8(path).c_str(), VImage::option()->set("n", -1));
        EXPECT_EQ(after.height(), 200);
        EXPECT_EQ(vips_image_get_page_height(after.get_image()), 100);
    }
    {
        SCOPED_TRACE("palette PNG stays a palette PNG");
        const fs::path path = dir / "image6.png";
        // Only four distinct colours occur, so a palette holds them exactly.
        const VImage flat = synthetic(600, 400, 3, [](int x, int y, int b) {
            return ((x / 40 + y / 30) % 4) * 60.0 + b * 10.0;
        });
        write_bytes(path, encoded(flat, ".png[palette,compression=0]"));
        const ImageResult result = resize_one_image(path, 300, 300);
        ASSERT_EQ(result.status, "resized") << result.error;
        const std::string out = read_bytes(path);
        // Offset 25 follows the signature (8), chunk length and type (8), width and height (8) and
        // bit depth (1).
        EXPECT_EQ(static_cast<int>(out[25]), 3);  // IHDR colour type: palette
    }
}

TEST(resize_one_image, rgba_png_named_jpg_becomes_jpeg_over_white) {
    ScratchDir dir;
    const fs::path path = dir / "image8.jpg";
    // Fully transparent on the left edge, opaque on the right.
    const VImage rgba = synthetic(1000, 800, 4, [](int x, int y, int b) {
        return b == 3 ? (x < 200 ? 0.0 : 255.0) : 30.0 + photo_value(x, y, b) / 4.0;
    });
    write_bytes(path, encoded(rgba, ".png"));
    const ImageResult result = resize_one_image(path, 800, 600);
    ASSERT_EQ(result.status, "resized") << result.error;
    EXPECT_EQ(result.new_size, (PixelSize{750, 600}));
    const std::string out = read_bytes(path);
    ASSERT_EQ(out.rfind("\xFF\xD8\xFF", 0), 0U);
    const VImage after = load(path);
    EXPECT_EQ(after.bands(), 3);
    // The scale is 0.75, so the transparent part ends near x = 150: 20 lies well inside it, while
    // 600 maps back to 800 in the opaque part.
    const std::vector<double> left = after.getpoint(20, 300);
    for (double v : left) {
        EXPECT_GT(v, 245.0);
    }
    EXPECT_LT(after.getpoint(600, 300)[0], 120.0);
}

TEST(resize_one_image, keeps_colour_profile_and_drops_camera_metadata) {
    ScratchDir dir;
    const fs::path path = dir / "image13.jpg";
    VImage tagged = photo(400, 300).icc_transform("srgb").copy();
    tagged.set("exif-ifd0-ImageDescription", "holiday at home");
    static const char XMP[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    // The - 1 leaves out the terminating zero of the literal.
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_XMP_NAME, XMP, sizeof XMP - 1);
    write_bytes(path, encoded(tagged, ".jpg[Q=100]"));
    // get_typeof gives 0 for an absent field. These checks prove that the source file really
    // carries all three fields, so one missing later was dropped by the resize.
    ASSERT_NE(load(path).get_typeof("exif-ifd0-ImageDescription"), 0U);
    ASSERT_NE(load(path).get_typeof(VIPS_META_XMP_NAME), 0U);
    ASSERT_NE(load(path).get_typeof(VIPS_META_ICC_NAME), 0U);
    const ImageResult result = resize_one_image(path, 200, 200);
    ASSERT_EQ(result.status, "resized") << result.error;
    const VImage after = load(path);
    EXPECT_NE(after.get_typeof(VIPS_META_ICC_NAME), 0U);
    EXPECT_EQ(after.get_typeof("exif-ifd0-ImageDescription"), 0U);
    EXPECT_EQ(after.get_typeof(VIPS_META_XMP_NAME), 0U);
}

}  // namespace
}  // namespace travik

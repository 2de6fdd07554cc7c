/*
 * Checks the in-place picture shrinker from the outside, by what it returns and what it leaves on
 * disk. Pictures are mostly generated in memory, encoded to a byte string by libvips and written
 * into a scratch folder; resize_one_image then works on that path, and the test compares the
 * returned ImageResult with the file found there afterwards. Small byte readers for JPEG, TIFF and
 * BMP headers check properties of the output without going through an image library. Later tests
 * damage the input, block the temporary path or run many resizes at once, and require a failure to
 * leave the picture's bytes as they were.
 */
#include "shrink/image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;
using vips::VImage;

using testing::photo;
using testing::photo_value;
using testing::synthetic;

// The suffix selects the libvips saver and can carry its options in brackets, so
// ".png[compression=0]" fixes both the format and how large the source file will be.
std::string encoded(const VImage& image, const char* suffix) {
    return travik::testing::encode_image(image, suffix);
}

// A JPEG at quality 100 (so a re-encoding at 90 is smaller) with an EXIF orientation tag.
std::string oriented_jpeg(const VImage& image, int orientation) {
    // Metadata is set on a copy because callers reuse one image for several orientations; tagging
    // the argument itself would carry over from one case to the next.
    VImage tagged = image.copy();
    tagged.set("orientation", orientation);
    return encoded(tagged, ".jpg[Q=100]");
}

// libvips picks the loader from the content, not the extension, and does not turn the picture by
// its EXIF tag here, so width and height are the stored ones.
VImage load(const fs::path& path) {
    return VImage::new_from_file(path_to_utf8(path).c_str());
}

// Matches by the naming rule instead of one exact path, so a leftover with another stem or
// extension is caught too. Subfolders are not entered.
void expect_no_temporary(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(is_resize_temporary(entry.path())) << entry.path();
    }
}

// The casts to unsigned char matter where char is signed: a byte of 0x80 or more would otherwise
// sign-extend and set the upper bits. Bytes 2C 01 give 0x2C + 0x100 = 300. The caller must make
// sure that at + 1 lies inside the string.
std::uint16_t u16le(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The low half comes first, so the bytes 77 01 00 00 give 375.
std::uint32_t u32le(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(u16le(s, at)) |
           (static_cast<std::uint32_t>(u16le(s, at + 2)) << 16);
}

// The (horizontal, vertical) sampling factors of each component in a JPEG frame header.
std::vector<std::pair<int, int>> jpeg_sampling(const std::string& jpeg) {
    // Starts at 2 to step over the start-of-image marker. On each pass i must stand on the 0xFF of
    // a segment; the bound keeps the component count at i + 9 readable. Anything else at i means
    // the walk lost its place, and the empty result makes the callers' size checks fail.
    for (std::size_t i = 2; i + 10 < jpeg.size();) {
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) {
            return {};
        }
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        // JPEG stores the segment length big-endian. It counts its own two bytes but not the
        // marker, which is why the step to the next segment is 2 + length.
        const std::size_t length =
            (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[i + 2])) << 8) |
            static_cast<unsigned char>(jpeg[i + 3]);
        // C0 to C2 are the baseline, extended and progressive frame headers. After marker and
        // length come precision (1 byte), height (2) and width (2), which puts the component count
        // at i + 9.
        if (marker >= 0xC0 && marker <= 0xC2) {
            const int components = static_cast<unsigned char>(jpeg[i + 9]);
            std::vector<std::pair<int, int>> out;
            for (int c = 0; c < components; ++c) {
                // Each component takes three bytes from i + 10: id, sampling, quantisation table.
                // The + 1 selects the sampling byte, whose high half is horizontal: 0x22 gives {2,
                // 2}.
                const auto hv =
                    static_cast<unsigned char>(jpeg[i + 10 + static_cast<std::size_t>(c) * 3 + 1]);
                out.emplace_back(hv >> 4, hv & 0x0F);
            }
            return out;
        }
        i += 2 + length;
    }
    return {};
}

// The Compression tag of the first IFD of a little-endian TIFF.
int tiff_compression(const std::string& tiff) {
    // Only little-endian files start with "II*", and the readers here assume that order. A wrong
    // start and a missing tag both return -1, which no expected compression value equals.
    if (tiff.rfind("II*", 0) != 0) {
        return -1;
    }
    const std::size_t ifd = u32le(tiff, 4);
    const int entries = u16le(tiff, ifd);
    for (int e = 0; e < entries; ++e) {
        // An IFD is a two-byte entry count followed by 12-byte entries: tag at 0, type at 2, count
        // at 4, value at 8. Entry 3 of an IFD at 8 therefore starts at 8 + 2 + 36 = 46.
        const std::size_t at = ifd + 2 + static_cast<std::size_t>(e) * 12;
        // Compression is a single 16-bit value, small enough to be stored in the entry itself, so
        // no offset has to be followed. LZW is 5.
        if (u16le(tiff, at) == 259) {
            return u16le(tiff, at + 8);
        }
    }
    return -1;
}

// A name counts as temporary only if the mark stands in its exact case between a non-empty stem
// and one final extension. The extension's own case and any folders before the name make no
// difference.
TEST(resize_temporary, names_are_recognised_exactly) {
    struct Case {
        const char* name;
        bool temporary;
    };
    const Case cases[] = {
        {"image3.__resize_tmp__.png", true},      {"media/photo.__resize_tmp__.JPG", true},
        {"a.b.__resize_tmp__.webp", true},        {"image3.png", false},
        {"image3.__resize_tmp__", false},         {"image3.__resize_tmp__x.png", false},
        {"image3.__RESIZE_TMP__.png", false},     {".__resize_tmp__.png", false},
        {"image3.__resize_tmp__.png.bak", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_resize_temporary(fs::path(c.name)), c.temporary);
    }
    // The mark goes in front of the last extension, which keeps its spelling, so the temporary
    // still names the same format as the picture.
    EXPECT_EQ(resize_temporary_path(fs::path("m/image3.png")),
              fs::path("m/image3.__resize_tmp__.png"));
    EXPECT_EQ(resize_temporary_path(fs::path("photo.JPG")), fs::path("photo.__resize_tmp__.JPG"));
    // Ties the two functions together: whatever the first one builds, the second must recognise,
    // or leftovers would pass for pictures.
    EXPECT_TRUE(is_resize_temporary(resize_temporary_path(fs::path("x/photo.jpeg"))));
}

// Whether a picture fits is decided on its stored size, but the target is computed from the
// upright size. Stored 750x500 with tag 6 is skipped though it stands 750 high. Stored 550x700 is
// too high, stands 700x550 upright, and the smaller ratio 600/550 enlarges it to 763.6, so
// 764x600. Ties go to the even number: 201 * 0.5 = 100.5 gives 100, and 3 * 800/960 = 2.5 gives 2.
// A side that rounds to 0 is raised to 1.
TEST(resize_one_image, sizes_follow_limits_with_ties_to_even) {
    struct Case {
        const char* name;
        int width, height, orientation;
        std::int64_t max_width, max_height;
        const char* status;
        PixelSize new_size;
    };
    // Orientation 0 is an uncompressed PNG; others a JPEG tagged with that orientation.
    const Case cases[] = {
        {"one column too wide", 801, 600, 0, 800, 600, "resized", {800, 599}},
        {"fits exactly", 800, 600, 0, 800, 600, "skipped", {800, 600}},
        {"one pixel below", 799, 599, 0, 800, 600, "skipped", {799, 599}},
        {"width 100.5 rounds to even", 201, 202, 0, 101, 101, "resized", {100, 101}},
        {"height 2.5 rounds to even", 960, 3, 0, 800, 600, "resized", {800, 2}},
        {"height below one is raised", 1920, 1, 0, 800, 600, "resized", {800, 1}},
        {"shrink beyond plain lanczos", 60000, 2, 0, 100, 100, "resized", {100, 1}},
        {"rotated tag, upright is scaled", 600, 850, 6, 800, 600, "resized", {800, 565}},
        {"rotated tag, stored size fits", 750, 500, 6, 800, 600, "skipped", {750, 500}},
        {"rotated tag, enlarged", 550, 700, 6, 800, 600, "resized", {764, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / (c.orientation == 0 ? "image1.png" : "image1.jpg");
        const VImage source = photo(c.width, c.height);
        // The source is made deliberately bulky: a result that is not smaller than the old file is
        // dropped and reported as skipped, which would hide the size being tested.
        write_bytes(path, c.orientation == 0 ? encoded(source, ".png[compression=0]")
                                             : oriented_jpeg(source, c.orientation));
        const std::string before = read_bytes(path);

        const ImageResult result = resize_one_image(path, c.max_width, c.max_height);
        EXPECT_EQ(result.status, c.status) << result.error;
        EXPECT_EQ(result.name, path.filename().string());
        // The old size is reported as stored, before any turn by the orientation tag.
        EXPECT_EQ(result.old_size, (PixelSize{c.width, c.height}));
        EXPECT_EQ(result.new_size, c.new_size);
        const VImage after = load(path);
        EXPECT_EQ(after.width(), c.new_size.width);
        EXPECT_EQ(after.height(), c.new_size.height);
        // Equal dimensions would not reveal a needless re-encoding, so a skip is checked byte for
        // byte. Comparing inside EXPECT_TRUE keeps binary data out of the failure message.
        if (result.status == "skipped") {
            EXPECT_TRUE(read_bytes(path) == before) << "the picture file changed";
        }
        expect_no_temporary(dir.path());
    }
}

TEST(resize_one_image, applies_every_exif_orientation) {
    // A red mark in the stored top-left corner and a blue one in the stored top-right; each
    // orientation moves them to a different pair of corners of the upright picture.
    enum Corner { TL, TR, BL, BR };
    // The corners where the two marks must appear once the picture is upright. Tag 6 is a quarter
    // turn clockwise: stored top-left moves to top-right, and top-right to bottom-right. Two marks
    // are needed because one corner alone cannot tell a mirror image from a turn.
    struct Turn {
        int orientation;
        Corner red, blue;
    };
    const Turn turns[] = {{1, TL, TR}, {2, TR, TL}, {3, BR, BL}, {4, BL, BR},
                          {5, TL, BL}, {6, TR, BR}, {7, BR, TR}, {8, BL, TL}};
    // Orientations 1 to 4 keep width and height, 5 to 8 exchange them, so each shape has two
    // expected sizes.
    struct Shape {
        int width, height;
        PixelSize straight, swapped;
    };
    // Limits 160 x 100: 300 x 200 scales by 0.5; 200 x 300 by 1/3 (66.7 rounds to 67).
    const Shape shapes[] = {{300, 200, {150, 100}, {67, 100}}, {200, 300, {67, 100}, {150, 100}}};
    for (const Shape& shape : shapes) {
        // Each mark covers a quarter of the width and of the height, over mid-grey. Even in the
        // smallest result, 67x100, it is still about 16 pixels wide, enough to survive scaling and
        // JPEG loss.
        const VImage marked = synthetic(shape.width, shape.height, 3, [&](int x, int y, int b) {
            const bool top = y < shape.height / 4;
            if (top && x < shape.width / 4) {
                return b == 0 ? 230.0 : 20.0;
            }
            if (top && x >= shape.width - shape.width / 4) {
                return b == 2 ? 230.0 : 20.0;
            }
            return 128.0;
        });
        for (const Turn& turn : turns) {
            SCOPED_TRACE("stored " + std::to_string(shape.width) + "x" +
                         std::to_string(shape.height) + ", orientation " +
                         std::to_string(turn.orientation));
            ScratchDir dir;
            const fs::path path = dir / "image2.jpg";
            write_bytes(path, oriented_jpeg(marked, turn.orientation));
            const ImageResult result = resize_one_image(path, 160, 100);
            ASSERT_EQ(result.status, "resized") << result.error;
            const PixelSize expected = turn.orientation >= 5 ? shape.swapped : shape.straight;
            EXPECT_EQ(result.new_size, expected);
            const VImage after = load(path);
            ASSERT_EQ(after.width(), expected.width);
            ASSERT_EQ(after.height(), expected.height);
            // The pixels have already been turned, so a tag left at its old value would make
            // viewers turn them a second time.
            EXPECT_TRUE(after.get_typeof("orientation") == 0 || after.get_int("orientation") == 1);
            const int w = after.width();
            const int h = after.height();
            // Samples a few pixels in from the corner: inside the mark, but off the outermost edge
            // where resampling and compression disturb the colour most.
            auto pixel = [&](Corner corner) {
                const int x = (corner == TL || corner == BL) ? 3 : w - 4;
                const int y = (corner == TL || corner == TR) ? 3 : h - 4;
                return after.getpoint(x, y);
            };
            const std::vector<double> red = pixel(turn.red);
            const std::vector<double> blue = pixel(turn.blue);
            // The limits separate a mark from the background as well as from the other mark: grey
            // 128 fails both the 180 and the 80 check.
            EXPECT_GT(red[0], 180.0);
            EXPECT_LT(red[2], 80.0);
            EXPECT_GT(blue[2], 180.0);
            EXPECT_LT(blue[0], 80.0);
        }
    }
}

TEST(resize_one_image, encoder_follows_the_extension) {
    struct Case {
        const char* name;
        // Receives the raw bytes of the finished file. An ASSERT inside such a function leaves
        // only that function, so the size checks in the loop still run.
        std::function<void(const std::string&)> check;
    };
    const Case cases[] = {
        {"image3.jpg",
         [](const std::string& out) {
             EXPECT_EQ(out.rfind("\xFF\xD8\xFF", 0), 0U);
             // The first component is luma. 2x2 against 1x1 for both chroma components means
             // colour is stored at half resolution in each direction.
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
             // A WebP file is a RIFF container: four bytes "RIFF", four bytes of size, then the
             // form name at offset 8.
             EXPECT_EQ(out.substr(8, 4), "WEBP");
             // The trailing space is part of the chunk name; without it the search would also
             // match the lossless "VP8L".
             EXPECT_NE(out.find("VP8 "), std::string::npos);  // lossy
             EXPECT_EQ(out.find("VP8L"), std::string::npos);
         }},
        {"image3.bmp",
         [](const std::string& out) {
             EXPECT_EQ(out.substr(0, 2), "BM");
             // The BMP width is a 32-bit little-endian field at offset 18. The limits 400x300 give
             // ratios 0.8 and 0.75; the smaller one turns 500x400 into 375x300.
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
        EXPECT_EQ(result.new_size, (PixelSize{375, 300}));
        c.check(read_bytes(path));
        // libvips has no BMP loader of its own, so reloading would depend on how it was built. The
        // header check above covers this format instead.
        if (path.extension() != ".bmp") {
            const VImage after = load(path);
            EXPECT_EQ(after.width(), 375);
            EXPECT_EQ(after.height(), 300);
        }
        expect_no_temporary(dir.path());
    }
}

TEST(resize_one_image, pixel_formats_reach_each_encoder) {
    // The stored format and the target name are separate, so a case can pair PNG content with a
    // JPEG name. The last two members describe the picture after resizing, not the source.
    struct Case {
        const char* name;
        VImage source;
        const char* format;  // how the source is stored
        const char* target;  // the picture's file name
        int bands;
        VipsBandFormat band_format;
    };
    const VImage rgba = photo(400, 300, 4);
    // Multiplying by 257 spreads 8 bits over the full 16-bit range, 255 becoming 65535. The
    // arithmetic yields a float image, hence the second cast, and the RGB16 label marks the
    // samples as 16-bit colour for the steps that follow.
    const VImage rgba16 =
        (rgba.cast(VIPS_FORMAT_USHORT) * 257)
            .cast(VIPS_FORMAT_USHORT)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const VImage grey = photo(400, 300).colourspace(VIPS_INTERPRETATION_B_W);
    // Only relabels four existing bands as ink values, with no colour conversion. What matters is
    // that the file is a four-band CMYK JPEG, not how it looks.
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
        write_bytes(path, encoded(c.source, c.format));
        const ImageResult result = resize_one_image(path, 200, 200);
        ASSERT_EQ(result.status, "resized") << result.error;
        if (path.extension() == ".bmp") {
            const std::string out = read_bytes(path);
            EXPECT_EQ(out.substr(0, 2), "BM");
            // Offset 28 of a BMP holds the bits per pixel, so one grey band must give 8; a
            // conversion to RGB would show as 24 or 32.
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
        SCOPED_TRACE("two-page TIFF keeps its first page");
        const fs::path path = dir / "image5.tif";
        VImage pages = photo(300, 400).copy();
        // With this field set, the TIFF saver cuts the 300x400 image into two pages of 300x200.
        pages.set("page-height", 200);
        write_bytes(path, encoded(pages, ".tif"));
        const ImageResult result = resize_one_image(path, 150, 150);
        ASSERT_EQ(result.status, "resized") << result.error;
        // One 300x200 page halves to 150x100. Taking both pages as one tall picture would have
        // given a height of 150.
        EXPECT_EQ(result.new_size, (PixelSize{150, 100}));
        // n = -1 loads all pages stacked on top of each other, so a height of 100 proves that a
        // single page was written.
        const VImage after =
            VImage::new_from_file(path_to_utf8(path).c_str(), VImage::option()->set("n", -1));
        EXPECT_EQ(after.height(), 100);
    }
    {
        SCOPED_TRACE("palette PNG stays a palette PNG");
        const fs::path path = dir / "image6.png";
        // The pattern has just four distinct colours, so it fits a palette without loss.
        const VImage flat = synthetic(600, 400, 3, [](int x, int y, int b) {
            return ((x / 40 + y / 30) % 4) * 60.0 + b * 10.0;
        });
        write_bytes(path, encoded(flat, ".png[palette,compression=0]"));
        const ImageResult result = resize_one_image(path, 300, 300);
        ASSERT_EQ(result.status, "resized") << result.error;
        const std::string out = read_bytes(path);
        // The PNG signature takes 8 bytes, the chunk length and name another 8, width and height 8
        // more; bit depth is then byte 24 and colour type byte 25.
        EXPECT_EQ(static_cast<int>(out[25]), 3);  // IHDR colour type: palette
    }
}

TEST(resize_one_image, keeps_old_file_when_new_is_not_smaller) {
    // Black-and-white text stored with one bit per pixel: the resampled picture has grey edges
    // and needs eight.
    ScratchDir dir;
    const fs::path path = dir / "image7.png";
    // Only 0 and 255 occur, so one bit per pixel stores the text exactly and the source is very
    // small. At 801 wide it misses the limit by one column, which forces a resize to be tried.
    const VImage text = synthetic(801, 600, 1, [](int x, int y, int) {
        return ((x % 9 < 2) || (y % 13 < 2)) && ((x / 50 + y / 40) % 2 == 0) ? 0.0 : 255.0;
    });
    write_bytes(path, encoded(text, ".png[bitdepth=1,compression=9]"));
    const std::string before = read_bytes(path);
    const ImageResult result = resize_one_image(path, 800, 600);
    EXPECT_EQ(result.status, "skipped") << result.error;
    EXPECT_EQ(result.old_size, (PixelSize{801, 600}));
    // The new size describes the file that stayed, not the 800x599 that was tried and dropped.
    EXPECT_EQ(result.new_size, (PixelSize{801, 600}));
    EXPECT_TRUE(read_bytes(path) == before) << "the picture file changed";
    expect_no_temporary(dir.path());
}

TEST(resize_one_image, rgba_png_named_jpg_becomes_jpeg_over_white) {
    ScratchDir dir;
    const fs::path path = dir / "image8.jpg";
    // Fully transparent on the left edge, opaque on the right.
    const VImage rgba = synthetic(1000, 800, 4, [](int x, int y, int b) {
        // Band 3 is alpha. The transparent strip still carries dark colours, which would show
        // through if alpha were simply removed instead of blended over white.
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
    // The picture shrinks by 0.75, so the transparent strip ends near x = 150. Column 20 lies well
    // inside it, and column 600, checked below, comes from the opaque part.
    const std::vector<double> left = after.getpoint(20, 300);
    for (double v : left) {
        EXPECT_GT(v, 245.0);
    }
    EXPECT_LT(after.getpoint(600, 300)[0], 120.0);
}

TEST(resize_one_image, keeps_colour_profile_and_drops_camera_metadata) {
    ScratchDir dir;
    const fs::path path = dir / "image13.jpg";
    // The transform attaches the sRGB profile that must survive. The copy allows fields to be set
    // without touching an image that may be shared.
    VImage tagged = photo(400, 300).icc_transform("srgb").copy();
    tagged.set("exif-ifd0-ImageDescription", "holiday at home");
    static const char XMP[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    // sizeof counts the closing NUL of the literal, which is not part of the XMP packet, hence the
    // - 1.
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_XMP_NAME, XMP, sizeof XMP - 1);
    write_bytes(path, encoded(tagged, ".jpg[Q=100]"));
    // These three checks prove that the source file really holds the fields; get_typeof returns 0
    // for an absent one. Without them, the later checks for missing metadata could pass on a
    // picture that never had any.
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

// Flips bytes in the middle of the first IDAT chunk: the header stays valid, the pixels do not.
std::string corrupt_png_pixels(std::string png) {
    // find returns the position of the chunk name, so + 20 passes the name and the first 16 data
    // bytes, and 40 bytes are changed. XOR with a non-zero value alters each of them while the
    // length stays the same. The PNG must be long enough to have 60 bytes after that position.
    const std::size_t idat = png.find("IDAT");
    for (std::size_t i = idat + 20; i < idat + 60; ++i) {
        png[i] = static_cast<char>(png[i] ^ 0x5A);
    }
    return png;
}

TEST(resize_one_image, bad_pictures_fail_and_keep_their_bytes) {
    const std::string jpeg = encoded(photo(400, 300), ".jpg");
    std::string tall_png = encoded(photo(8, 8), ".png");
    {
        // Declare 100000 x 100000 pixels in the header (a few bytes) and fix the header CRC.
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                tall_png[at + static_cast<std::size_t>(i)] =
                    static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
            }
        };
        put32(16, 100000);
        put32(20, 100000);
        // The CRC-32 covers the chunk name and its 13 data bytes, offsets 12 to 28, and is stored
        // inverted at 29. It has to match, or the decoder could reject the header as damaged
        // before the size limit is reached.
        std::uint32_t crc = 0xFFFFFFFFU;
        for (std::size_t i = 12; i < 29; ++i) {
            crc ^= static_cast<unsigned char>(tall_png[i]);
            for (int k = 0; k < 8; ++k) {
                // Subtracting the low bit from 0 gives all ones or all zeros, so the polynomial is
                // applied only when a 1 is shifted out.
                crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
            }
        }
        put32(29, ~crc);
    }
    const std::string png = encoded(photo(400, 300), ".png");
    struct Case {
        const char* name;
        std::string bytes;
        const char* message_part;  // empty when only a message is required
    };
    const Case cases[] = {
        {"image9.png", "just some text, not a picture\n", "not a BMP, JPEG, PNG, TIFF or WebP"},
        {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), ""},
        {"truncated.png", png.substr(0, png.size() / 2), ""},
        {"gif_inside.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "not a BMP, JPEG, PNG"},
        {"huge.png", tall_png, "too large"},
        {"broken.bmp", "BM not really a bitmap", ""},
        // Qt's BMP writer would drop the alpha channel and show what transparency hid.
        {"transparent.bmp", encoded(photo(300, 200, 4), ".png"), "transparency"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / c.name;
        write_bytes(path, c.bytes);
        // The limits are below the declared size of the valid headers here, so none of these
        // pictures can end as a plain skip.
        const ImageResult result = resize_one_image(path, 100, 100);
        EXPECT_EQ(result.status, "failed");
        EXPECT_EQ(result.name, c.name);
        EXPECT_FALSE(result.error.empty());
        // An empty part is found at position 0, so for those cases the check passes with whatever
        // message was given.
        EXPECT_NE(result.error.find(c.message_part), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find(RESIZE_TMP_MARK), std::string::npos) << result.error;
        EXPECT_TRUE(read_bytes(path) == c.bytes) << "the picture file changed";
        expect_no_temporary(dir.path());
    }
}

// Regression: a truncated PNG was logged as the encoder's "unable to write to target" with the
// temporary file's path, which reads as a disk problem.
TEST(resize_one_image, damaged_pixels_report_the_decoder_and_no_temporary_path) {
    const std::string png = encoded(photo(400, 300), ".png");
    const std::string jpeg = encoded(photo(400, 300), ".jpg");
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The WebP case holds PNG bytes: content selects the decoder and the name the encoder, so a
    // damaged input must be reported correctly across two formats.
    const Case cases[] = {
        {"image3.png", png.substr(0, png.size() / 2)},
        {"image4.png", corrupt_png_pixels(png)},
        {"image5.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"image6.webp", png.substr(0, png.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / c.name;
        write_bytes(path, c.bytes);
        const ImageResult result = resize_one_image(path, 100, 100);
        EXPECT_EQ(result.status, "failed");
        EXPECT_FALSE(result.error.empty());
        EXPECT_EQ(result.error.find("__resize_tmp__"), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find(dir.path().string()), std::string::npos) << result.error;
        // libvips decodes lazily, while the encoder pulls pixels, so a damaged source first shows
        // itself during saving. The word "write" would mean that the encoder's complaint was
        // passed on instead of the decoder's.
        EXPECT_EQ(result.error.find("write"), std::string::npos) << result.error;
        EXPECT_TRUE(read_bytes(path) == c.bytes) << "the picture file changed";
        expect_no_temporary(dir.path());
    }
}

TEST(resize_one_image, unwritable_temporary_fails_and_keeps_the_picture) {
    // A folder (with a file in it) where the temporary file should go: the encoder cannot write
    // there, whoever runs the test.
    ScratchDir dir;
    const fs::path path = dir / "image1.png";
    const std::string bytes = encoded(photo(400, 300), ".png[compression=0]");
    write_bytes(path, bytes);
    // Asking the shrinker's own naming function keeps the obstacle in the right place should the
    // mark change.
    const fs::path blocker = resize_temporary_path(path);
    fs::create_directory(blocker);
    write_bytes(blocker / "keep.txt", "mine");
    const ImageResult result = resize_one_image(path, 200, 200);
    EXPECT_EQ(result.status, "failed");
    EXPECT_FALSE(result.error.empty());
    EXPECT_TRUE(read_bytes(path) == bytes) << "the picture file changed";
    // The folder is not the shrinker's to remove: cleaning up after the failure must not delete
    // recursively.
    EXPECT_EQ(read_bytes(blocker / "keep.txt"), "mine");
}

// A picture that cannot be decoded gives a result with status "failed", but a file that is not
// there raises an exception, so callers have to handle both.
TEST(resize_one_image, missing_file_is_thrown_to_the_caller) {
    ScratchDir dir;
    EXPECT_THROW(resize_one_image(dir / "gone.png", 100, 100), fs::filesystem_error);
}

TEST(resize_one_image, skip_decodes_no_pixels) {
    ScratchDir dir;
    const fs::path path = dir / "image10.png";
    const std::string bytes = corrupt_png_pixels(encoded(photo(300, 200), ".png"));
    write_bytes(path, bytes);
    // The limits equal the picture's size, so the intact header is enough to decide.
    const ImageResult skip = resize_one_image(path, 300, 200);
    EXPECT_EQ(skip.status, "skipped") << skip.error;
    EXPECT_EQ(skip.old_size, (PixelSize{300, 200}));
    // The same file fails once its pixels are needed, so the skip really decoded nothing.
    const ImageResult resize = resize_one_image(path, 100, 100);
    EXPECT_EQ(resize.status, "failed");
    EXPECT_TRUE(read_bytes(path) == bytes) << "the picture file changed";
}

// libvips collects error text in one buffer for the whole process, so messages from parallel calls
// can mix unless each call keeps its own apart.
TEST(resize_one_image, concurrent_failures_keep_their_own_messages) {
    // Each JPEG declares a different, unsupported sample precision, which libjpeg names in its
    // message; good pictures run between them so failures and successes overlap.
    std::string jpeg = encoded(photo(300, 200), ".jpg");
    // FF C0 opens the baseline frame header; two length bytes follow, which puts the sample
    // precision at sof + 4. The assert guards the index used below.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    ScratchDir dir;
    constexpr int COUNT = 48;
    for (int i = 0; i < COUNT; ++i) {
        std::string bad = jpeg;
        // Precisions run from 20 to 67. All have two digits, so no expected number is the
        // beginning of another and a match identifies exactly one picture.
        bad[sof + 4] = static_cast<char>(20 + i);
        write_bytes(dir / ("bad" + std::to_string(i) + ".jpg"), bad);
        write_bytes(dir / ("good" + std::to_string(i) + ".jpg"), jpeg);
    }
    // Sized before the threads start and never resized: each index is written by one thread only,
    // so the vectors need no lock.
    std::vector<ImageResult> bad(COUNT);
    std::vector<ImageResult> good(COUNT);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // The atomic increment hands each index to a single thread. Every thread stops on its
            // first index of COUNT or more, so the counter may run past COUNT without harm.
            for (int i = next++; i < COUNT; i = next++) {
                bad[static_cast<std::size_t>(i)] =
                    resize_one_image(dir / ("bad" + std::to_string(i) + ".jpg"), 150, 150);
                good[static_cast<std::size_t>(i)] =
                    resize_one_image(dir / ("good" + std::to_string(i) + ".jpg"), 150, 150);
            }
        });
    }
    // The threads use local variables by reference, so they must end before the results are read
    // and before those variables go out of scope.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < COUNT; ++i) {
        SCOPED_TRACE(i);
        const ImageResult& r = bad[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.status, "failed");
        EXPECT_EQ(r.name, "bad" + std::to_string(i) + ".jpg");
        EXPECT_NE(r.error.find("precision " + std::to_string(20 + i)), std::string::npos)
            << r.error;
        // Searches again from just after the first hit; a second "precision" would come from a
        // different picture's failure.
        EXPECT_EQ(r.error.find("precision", r.error.find("precision") + 1), std::string::npos)
            << "another picture's message leaked in: " << r.error;
        // Either "resized" or "skipped" will do, since a re-encoding may turn out no smaller. What
        // matters is that a neighbour's error does not spoil a good picture.
        EXPECT_NE(good[static_cast<std::size_t>(i)].status, "failed")
            << good[static_cast<std::size_t>(i)].error;
    }
}

}  // namespace
}  // namespace travik

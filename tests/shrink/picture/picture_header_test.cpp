/*
 * Writes small files to a scratch folder and checks two answers about each: the dimensions read
 * from its header and the estimate of its decoded size. The two are tied together: where
 * dimensions are found, the estimate is pixels times a fixed number of bytes, and where none are
 * found it falls back to the file's own length. Broken input must therefore yield an empty
 * optional and still a usable estimate.
 */
#include "shrink/picture/picture_header.h"

#include <gtest/gtest.h>

#include "shrink/job/picture_runner.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::ScratchDir;
using testing::write_bytes;

// The unequal sides, 321 and 123, would expose a reader that swaps width and height.
TEST(read_picture_dimensions, reads_the_size_of_every_supported_format_from_its_header) {
    ScratchDir scratch;
    struct Case {
        const char* format;
        int bands;
    };
    const Case cases[] = {{"png", 3},  {"png", 4}, {"jpg", 3}, {"jpg", 1}, {"webp", 3},
                          {"webp", 4}, {"tif", 3}, {"bmp", 3}, {"bmp", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " with " + std::to_string(c.bands) + " bands");
        const fs::path path = scratch / (std::string("picture.") + c.format);
        write_bytes(path, testing::make_picture(321, 123, c.format, c.bands));
        EXPECT_EQ(read_picture_dimensions(path), (PixelSize{321, 123}));
        // The band count does not enter the estimate: a grey JPEG and an RGBA PNG of this size are
        // reckoned alike.
        EXPECT_EQ(decoded_size_estimate(path), 321U * 123U * DECODED_BYTES_PER_PIXEL);
    }
}

TEST(read_picture_dimensions, tells_nothing_for_what_is_not_a_whole_header) {
    ScratchDir scratch;
    const std::string png = testing::make_picture(300, 200, "png");
    const std::string jpeg = testing::make_picture(300, 200, "jpg");
    const std::string tiff = testing::make_picture(300, 200, "tif");
    std::string looping_tiff = tiff;  // the first directory lies beyond the end
    // Four equal bytes give the same huge offset, 0x7F7F7F7F, whichever byte order the TIFF
    // declares.
    looping_tiff[4] = looping_tiff[5] = looping_tiff[6] = looping_tiff[7] = '\x7F';
    // The RIFF and BMP strings are built with care for their zero bytes: the explicit length 16
    // keeps what follows the first zero, which a plain literal would lose.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"text", "this is text, not a picture"},
        {"png signature only", png.substr(0, 12)},
        {"jpeg without a frame header", jpeg.substr(0, jpeg.find("\xFF\xC0"))},
        {"jpeg of two bytes", "\xFF\xD8"},
        {"tiff directory out of the file", looping_tiff},
        {"riff that is not webp",
         std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + std::string(20, '\0')},
        {"bmp header cut short", "BM" + std::string(10, '\0')},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        write_bytes(scratch / "picture", bytes);
        EXPECT_EQ(read_picture_dimensions(scratch / "picture"), std::nullopt);
        // Such a picture fails at once: it is reckoned at its own size.
        EXPECT_EQ(decoded_size_estimate(scratch / "picture"), bytes.size());
    }
    // A file that cannot be opened gives the same empty answer as an unreadable header, not an
    // exception.
    EXPECT_EQ(read_picture_dimensions(scratch / "missing.png"), std::nullopt);
}

}  // namespace
}  // namespace travik

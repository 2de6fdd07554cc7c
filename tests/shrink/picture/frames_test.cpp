// Pictures of several frames: every frame is resized, or the picture keeps its bytes and says why.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/job/job.h"
#include "shrink/picture/frame_marks.h"
#include "shrink/picture/frames.h"
#include "shrink/picture/image.h"
#include "tests/reliability/hostile_pictures.h"
#include "tests/shrink/picture/image_fixture.h"
#include "texts/texts.h"

namespace travik {
namespace {

// Solid red, green and blue frames (400 x 300 each, one above the other), shown for 100, 200
// and 300 ms, playing twice.
VImage three_frames() {
    // The frames go into one tall image, 400 x 900, and the metadata set below is what makes it
    // three frames instead of one picture.
    std::vector<VImage> frames;
    for (const std::vector<double>& colour :
         {std::vector<double>{220, 30, 30}, {30, 220, 30}, {30, 30, 220}}) {
        frames.push_back((VImage::black(400, 300, VImage::option()->set("bands", 3)) + colour)
                             .cast(VIPS_FORMAT_UCHAR));
    }
    VImage strip = VImage::arrayjoin(frames, VImage::option()->set("across", 1))
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // The page height cuts the strip: 900 rows / 300 = 3 frames. Without it an encoder would see a
    // single picture, and the three delays would match nothing.
    strip.set(VIPS_META_PAGE_HEIGHT, 300);
    strip.set("delay", std::vector<int>{100, 200, 300});
    strip.set("loop", 2);
    return strip;
}

// A PNG made animated: acTL and a control chunk before its pixels, a second frame after them.
std::string animated_png() {
    const std::string png = encoded(photo(400, 300), ".png");
    // A PNG chunk starts with a four-byte length ahead of its four-letter type, so stepping back 4
    // from the name gives the chunk's first byte, where new chunks can be inserted.
    const std::size_t idat = png.find("IDAT") - 4;
    const std::size_t iend = png.find("IEND") - 4;
    std::string control;
    testing::hostile::put_be32(control, 0);  // sequence
    testing::hostile::put_be32(control, 400);
    testing::hostile::put_be32(control, 300);
    // The zeros are the x and y offsets. The last six bytes are a delay of 1/10 second and two
    // zero bytes for disposal and blending, 26 bytes in all. The explicit length 6 is needed
    // because the literal contains NULs.
    control += std::string(8, '\0') + std::string("\0\x01\0\x0a\0\0", 6);
    std::string actl;
    testing::hostile::put_be32(actl, 2);  // frames
    testing::hostile::put_be32(actl, 0);  // plays for ever
    // Order matters: acTL has to come before IDAT for the PNG to count as animated, and the fcTL
    // ahead of IDAT makes the still image the first frame.
    std::string out = png.substr(0, idat);
    testing::hostile::png_chunk(out, "acTL", actl);
    testing::hostile::png_chunk(out, "fcTL", control);
    out += png.substr(idat, iend - idat);
    std::string second = control;
    // Byte 3 is the low byte of the big-endian sequence number. fcTL and fdAT share one count: 0
    // and 1 for the controls, 2 for the frame data.
    second[3] = 1;
    testing::hostile::png_chunk(out, "fcTL", second);
    // 12 is the length, type and CRC around the data, 4 bytes each. The payload itself begins 8
    // bytes into the chunk and is reused as the second frame's pixels.
    const std::size_t data_length = iend - idat - 12;
    std::string frame_data;
    testing::hostile::put_be32(frame_data, 2);
    frame_data += png.substr(idat + 8, data_length);
    testing::hostile::png_chunk(out, "fdAT", frame_data);
    return out + png.substr(iend);
}

// A JPEG with a Multi-Picture Format index and a second JPEG after it, as cameras write.
std::string jpeg_with_mpf() {
    const std::string first = encoded(photo(400, 300), ".jpg");
    const std::string second = encoded(photo(160, 120), ".jpg");
    // An APP2 segment: its length 0x000A counts itself (2), "MPF\0" (4) and "MM\0*" (4), and the
    // marker brings the total to 12 bytes. It goes in right after the two-byte start marker.
    const std::string index = std::string("\xFF\xE2\x00\x0A" "MPF\0MM\0*", 12);
    return first.substr(0, 2) + index + first.substr(2) + second;
}

// The name's extension picks the encoder while the bytes may be of another format, so a row can
// pair a WebP animation with a .png name. An empty reason is checked too: a resized picture must
// carry none.
struct FrameCase {
    const char* name;
    std::string bytes;
    const char* status;
    std::optional<TextKey> reason;
};

TEST(picture_frames, each_format_resizes_every_frame_or_keeps_the_picture) {
    const std::string jpeg = encoded(photo(400, 300), ".jpg");
    const FrameCase cases[] = {
        {"image1.webp", encoded(three_frames(), ".webp"), "resized", std::nullopt},
        {"image2.tif", encoded(three_frames(), ".tif"), "resized", std::nullopt},
        {"image3.png", animated_png(), "skipped", TextKey::skip_frames},
        {"image4.jpg", jpeg_with_mpf(), "skipped", TextKey::skip_second_picture},
        {"image5.jpg", jpeg + encoded(photo(160, 120), ".jpg"), "skipped",
         TextKey::skip_second_picture},
        // An encoder of one frame would drop the others.
        {"image6.png", encoded(three_frames(), ".webp"), "skipped", TextKey::skip_frames},
        {"image7.jpg", encoded(three_frames(), ".tif"), "skipped", TextKey::skip_frames},
        {"image8.webp", testing::webp_with_frames(MAX_RESIZED_FRAMES + 1, 400, 8), "skipped",
         TextKey::skip_many_frames},
        // One picture: padding after the end is not a picture.
        {"image9.jpg", jpeg + std::string(64, '\0'), "resized", std::nullopt},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / c.name;
        write_bytes(path, c.bytes);
        // The 400 x 300 sources exceed this box, so a skip among them can't be put down to the
        // picture already fitting.
        const ImageResult result = resize_one_image(path, 200, 200);
        EXPECT_EQ(result.status, c.status) << result.error;
        EXPECT_EQ(result.skip_reason, c.reason);
        if (result.status == std::string("skipped")) {
            EXPECT_TRUE(read_bytes(path) == c.bytes) << "the picture file changed";
        }
        expect_no_temporary(dir.path());
    }
}

TEST(picture_frames, every_frame_keeps_its_own_pixels_timing_and_loop) {
    for (const char* name : {"image1.webp", "image2.tif"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const fs::path path = dir / name;
        write_bytes(path, encoded(three_frames(), std::strrchr(name, '.')));
        const ImageResult result = resize_one_image(path, 200, 200);
        ASSERT_EQ(result.status, "resized") << result.error;
        // Each frame is fitted by itself: 400 x 300 halves to 200 x 150. Fitting the whole 400 x
        // 900 strip would give a width of about 89.
        EXPECT_EQ(result.new_size, (PixelSize{200, 150}));
        // n = -1 loads every page; by default libvips opens only the first, and the height would
        // be 150 instead of 450.
        const VImage after =
            VImage::new_from_file(path_to_utf8(path).c_str(), VImage::option()->set("n", -1));
        ASSERT_EQ(after.height(), 450);
        ASSERT_EQ(vips_image_get_page_height(after.get_image()), 150);
        const bool lossless = std::string(name).ends_with(".tif");
        // Resampling a solid colour leaves it unchanged, so TIFF must match exactly; WebP gets 12
        // levels of leeway.
        const double tolerance = lossless ? 0.0 : 12.0;
        for (int frame = 0; frame < 3; ++frame) {
            // The first and last rows too: a frame resampled with its neighbours would blend
            // their colours into its edges.
            for (const int y : {0, 75, 149}) {
                const std::vector<double> pixel = after.getpoint(100, frame * 150 + y);
                for (int band = 0; band < 3; ++band) {
                    // Frame 1 must read 30, 220, 30. An even blend with the red frame would give
                    // 125 in the first two bands, far beyond either tolerance.
                    EXPECT_NEAR(pixel[static_cast<std::size_t>(band)], band == frame ? 220 : 30,
                                tolerance)
                        << "frame " << frame << " row " << y << " band " << band;
                }
            }
        }
        // TIFF pages carry no delay or loop count, so only WebP is asked for them.
        if (!lossless) {
            EXPECT_EQ(after.get_array_int("delay"), (std::vector<int>{100, 200, 300}));
            EXPECT_EQ(after.get_int("loop"), 2);
        }
    }
}

TEST(picture_frames, fitting_pictures_keep_the_bare_skip_and_the_reason_reaches_the_log) {
    ScratchDir dir;
    const fs::path path = dir / "image3.png";
    // The same file serves all three calls below, which works only because each one leaves it
    // unchanged.
    write_bytes(path, animated_png());
    // Fits: nothing would have been re-encoded.
    EXPECT_EQ(resize_one_image(path, 400, 300).skip_reason, std::nullopt);
    // In palette mode a fitting PNG would be re-encoded, so the frames are the reason.
    const ImageResult palette = resize_one_image(path, 400, 300, ImageOptions{90});
    EXPECT_EQ(palette.status, "skipped");
    EXPECT_EQ(palette.skip_reason, TextKey::skip_frames);

    // The language is global state that log_line depends on. The checks up to the reset use
    // EXPECT, which carries on after a failure; an ASSERT would return early and leave English set
    // for later tests.
    set_current_language(Language::en);
    const ImageResult shrunk = resize_one_image(path, 200, 200);
    EXPECT_EQ(log_line(shrunk),
              "[SKIP] image3.png: animated or multi-page picture, left unchanged so that no "
              "frame is lost");
    ImageResult bare = shrunk;
    // With only the reason cleared, the line must end at the file name, so the explanation comes
    // from skip_reason alone.
    bare.skip_reason.reset();
    EXPECT_EQ(log_line(bare), "[SKIP] image3.png");
    set_current_language(Language::zh_CN);
}

TEST(frame_marks, read_only_what_the_bytes_say) {
    ScratchDir dir;
    // Both functions run on every file, so each row also checks that a PNG isn't reported as
    // holding more JPEGs, nor a JPEG as an animated PNG.
    struct Case {
        const char* name;
        std::string bytes;
        bool animated_png;
        bool more_pictures;
    };
    const std::string png = encoded(photo(64, 48), ".png");
    const std::string jpeg = encoded(photo(64, 48), ".jpg");
    // In the thumbnail row the segment length 8 covers itself (2), "Exif" (4) and FF D8 (2), so
    // that start marker is segment data. The literal is split before "Exif" because E would
    // otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"still.png", png, false, false},
        {"animated.png", animated_png(), true, false},
        {"still.jpg", jpeg, false, false},
        // An EXIF thumbnail lies inside a segment of the first picture.
        {"thumbnail.jpg", encoded(photo(64, 48), ".jpg[Q=50]").substr(0, 2) +
                              std::string("\xFF\xE1\x00\x08" "Exif", 8) +
                              std::string("\xFF\xD8", 2) + jpeg.substr(2),
         false, false},
        {"mpf.jpg", jpeg_with_mpf(), false, true},
        {"appended.jpg", jpeg + jpeg, false, true},
        {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), false, false},
        {"text.jpg", "\xFF\xD8 not really", false, false},
        {"empty.png", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / c.name, c.bytes);
        EXPECT_EQ(is_animated_png(dir / c.name), c.animated_png);
        EXPECT_EQ(jpeg_holds_more_pictures(dir / c.name), c.more_pictures);
    }
}

}  // namespace
}  // namespace travik

/*
 * Checks the rules resize_one_image keeps apart from the output format: the resulting size, when a
 * picture is left alone, how orientation is applied and how bad input is reported. A typical test
 * writes bytes into a ScratchDir, makes the call and compares the returned ImageResult with the
 * file then on disk. The single-threaded tests of skips and failures also compare the file byte
 * for byte with what was there before. Helpers damage encoded bytes at chosen places so that the
 * header still reads while the pixels do not decode properly. The last test shares one folder
 * among several threads to check that error text stays with its own picture.
 */
#include "shrink/picture/image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "tests/shrink/picture/image_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

// A JPEG at quality 100 (so a re-encoding at 90 is smaller) with an EXIF orientation tag.
std::string oriented_jpeg(const VImage& image, int orientation) {
    // The tag goes on a copy, so the caller's image stays untouched and can be tagged again with
    // another orientation.
    VImage tagged = image.copy();
    tagged.set("orientation", orientation);
    return encoded(tagged, ".jpg[Q=100]");
}

TEST(resize_temporary, names_are_recognised_exactly) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // The mark must stand, in exact case, between a non-empty stem and one final extension.
    // ".__resize_tmp__.png" has no stem, "image3.__resize_tmp__" has no extension after the mark,
    // and ".png.bak" puts one extension too many behind it. The case of the extension itself does
    // not matter.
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
    // The mark goes in front of the extension, which is kept as it is, including its case.
    EXPECT_EQ(resize_temporary_path(fs::path("m/image3.png")),
              fs::path("m/image3.__resize_tmp__.png"));
    EXPECT_EQ(resize_temporary_path(fs::path("photo.JPG")), fs::path("photo.__resize_tmp__.JPG"));
    // The two functions must agree: expect_no_temporary recognises leftovers through
    // is_resize_temporary, so a name it did not know would go unnoticed in the other tests.
    EXPECT_TRUE(is_resize_temporary(resize_temporary_path(fs::path("x/photo.jpeg"))));
}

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
        write_bytes(path, c.orientation == 0 ? encoded(source, ".png[compression=0]")
                                             : oriented_jpeg(source, c.orientation));
        const std::string before = read_bytes(path);

        // The skip test looks at the stored size, the scaling at the upright one. With orientation
        // 6, 750 x 500 is skipped although it stands 500 x 750 upright, taller than 600. 550 x 700
        // is stored too tall, so it is processed; upright it is 700 x 550, the smaller factor is
        // 600/550, and the picture grows to 764 x 600.
        const ImageResult result = resize_one_image(path, c.max_width, c.max_height);
        EXPECT_EQ(result.status, c.status) << result.error;
        EXPECT_EQ(result.name, path.filename().string());
        // The old size is the stored one, before any turn: 600 x 850 stays 600 x 850 under
        // orientation 6.
        EXPECT_EQ(result.old_size, (PixelSize{c.width, c.height}));
        EXPECT_EQ(result.new_size, c.new_size);
        // Loading does not apply the orientation tag, so the stored size is compared here, which
        // also fits the skipped picture that is still tagged.
        const VImage after = load(path);
        EXPECT_EQ(after.width(), c.new_size.width);
        EXPECT_EQ(after.height(), c.new_size.height);
        if (result.status == "skipped") {
            // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
            EXPECT_TRUE(read_bytes(path) == before) << "the picture file changed";
        }
        expect_no_temporary(dir.path());
    }
}

TEST(resize_one_image, applies_every_exif_orientation) {
    // A red mark in the stored top-left corner and a blue one in the stored top-right; each
    // orientation moves them to a different pair of corners of the upright picture.
    enum Corner { TL, TR, BL, BR };
    struct Turn {
        int orientation;
        Corner red, blue;
    };
    // The rows give the corners where the marks end up. Orientation 6 means a quarter turn
    // clockwise: the stored top-left goes to the top-right, and the stored top-right to the
    // bottom-right.
    const Turn turns[] = {{1, TL, TR}, {2, TR, TL}, {3, BR, BL}, {4, BL, BR},
                          {5, TL, BL}, {6, TR, BR}, {7, BR, TR}, {8, BL, TL}};
    struct Shape {
        int width, height;
        PixelSize straight, swapped;
    };
    // Limits 160 x 100: 300 x 200 scales by 0.5; 200 x 300 by 1/3 (66.7 rounds to 67).
    const Shape shapes[] = {{300, 200, {150, 100}, {67, 100}}, {200, 300, {67, 100}, {150, 100}}};
    for (const Shape& shape : shapes) {
        const VImage marked = synthetic(shape.width, shape.height, 3, [&](int x, int y, int b) {
            // Each mark covers a quarter of the width and height. At 300 x 200 that is 75 x 50, or
            // about 37 x 25 after halving, so a point near the corner stays clear of the blurred
            // edge.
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
            // Orientations 5 to 8 exchange width and height; 1 to 4 only mirror or turn by 180
            // degrees.
            const PixelSize expected = turn.orientation >= 5 ? shape.swapped : shape.straight;
            EXPECT_EQ(result.new_size, expected);
            const VImage after = load(path);
            ASSERT_EQ(after.width(), expected.width);
            ASSERT_EQ(after.height(), expected.height);
            // The pixels are already upright, so a remaining tag other than 1 would make viewers
            // turn the picture a second time.
            EXPECT_TRUE(after.get_typeof("orientation") == 0 || after.get_int("orientation") == 1);
            const int w = after.width();
            const int h = after.height();
            auto pixel = [&](Corner corner) {
                // Samples lie three pixels in from the border: the last column is w - 1, so w - 4
                // mirrors 3.
                const int x = (corner == TL || corner == BL) ? 3 : w - 4;
                const int y = (corner == TL || corner == TR) ? 3 : h - 4;
                return after.getpoint(x, y);
            };
            const std::vector<double> red = pixel(turn.red);
            const std::vector<double> blue = pixel(turn.blue);
            // The marks were drawn with 230 and 20; the bounds leave room for resampling and JPEG
            // loss, while the 128 grey of the background would fail them all.
            EXPECT_GT(red[0], 180.0);
            EXPECT_LT(red[2], 80.0);
            EXPECT_GT(blue[2], 180.0);
            EXPECT_LT(blue[0], 80.0);
        }
    }
}

TEST(resize_one_image, keeps_old_file_when_new_is_not_smaller) {
    // Black-and-white text stored with one bit per pixel: the resampled picture has grey edges
    // and needs eight.
    ScratchDir dir;
    const fs::path path = dir / "image7.png";
    // Lines two pixels thick, in alternating blocks of 50 x 40, give the resampler many edges to
    // turn grey.
    const VImage text = synthetic(801, 600, 1, [](int x, int y, int) {
        return ((x % 9 < 2) || (y % 13 < 2)) && ((x / 50 + y / 40) % 2 == 0) ? 0.0 : 255.0;
    });
    write_bytes(path, encoded(text, ".png[bitdepth=1,compression=9]"));
    const std::string before = read_bytes(path);
    // The picture is one column too wide, so the limits alone would call for a resize. Since the
    // old file stays, both reported sizes must be the old one and not 800 x 599.
    const ImageResult result = resize_one_image(path, 800, 600);
    EXPECT_EQ(result.status, "skipped") << result.error;
    EXPECT_EQ(result.old_size, (PixelSize{801, 600}));
    EXPECT_EQ(result.new_size, (PixelSize{801, 600}));
    EXPECT_TRUE(read_bytes(path) == before) << "the picture file changed";
    expect_no_temporary(dir.path());
}

// Flips bytes in the middle of the first IDAT chunk: the header stays valid, the pixels do not.
std::string corrupt_png_pixels(std::string png) {
    // find gives the position of the chunk type, and the data starts four bytes later, so the
    // damage begins 16 bytes into the compressed stream. The first IDAT chunk must hold at least
    // 56 bytes of data. XOR with a non-zero value is sure to change each byte.
    const std::size_t idat = png.find("IDAT");
    for (std::size_t i = idat + 20; i < idat + 60; ++i) {
        png[i] = static_cast<char>(png[i] ^ 0x5A);
    }
    return png;
}

// A run of one bits near the end of the scan, where libjpeg decodes code by code: it warns
// "bad Huffman code", fills the rest in and carries on.
std::string jpeg_with_bad_huffman_code(std::string jpeg) {
    // Each 0xFF is followed by a zero because a JPEG scan reads that pair as a data byte of 0xFF;
    // other followers could be taken for a marker. The 40 bytes end 80 bytes before the end of the
    // file, so the end marker survives. The string must be at least 120 bytes long.
    for (std::size_t i = 0; i < 40; i += 2) {
        jpeg[jpeg.size() - 120 + i] = '\xFF';
        jpeg[jpeg.size() - 119 + i] = '\0';
    }
    return jpeg;
}

TEST(resize_one_image, bad_pictures_fail_and_keep_their_bytes) {
    const std::string jpeg = encoded(photo(400, 300), ".jpg");
    std::string tall_png = encoded(photo(8, 8), ".png");
    {
        // Declare 100000 x 100000 pixels in the header (a few bytes) and fix the header CRC.
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            // PNG integers are stored high byte first: 100000 is 0x000186A0 and becomes 00 01 86
            // A0.
            for (int i = 0; i < 4; ++i) {
                tall_png[at + static_cast<std::size_t>(i)] =
                    static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
            }
        };
        // The signature (8 bytes), chunk length (4) and chunk type (4) come first, so the width is
        // at 16 and the height at 20.
        put32(16, 100000);
        put32(20, 100000);
        std::uint32_t crc = 0xFFFFFFFFU;
        // The CRC covers the chunk type and the 13 header bytes, offsets 12 to 28, and is stored
        // at 29. With a stale CRC the picture could be rejected as damaged before its size
        // mattered.
        for (std::size_t i = 12; i < 29; ++i) {
            crc ^= static_cast<unsigned char>(tall_png[i]);
            for (int k = 0; k < 8; ++k) {
                // 0U - (crc & 1U) is all ones when the low bit is set and zero otherwise, so the
                // polynomial is applied without a branch.
                crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
            }
        }
        put32(29, ~crc);
    }
    const std::string png = encoded(photo(400, 300), ".png");
    const std::string tiff = encoded(photo(400, 300), ".tif");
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
        // Regressions: a truncated TIFF was "not a BMP, JPEG, PNG, TIFF or WebP picture", and a
        // JPEG with a bad Huffman code was re-encoded with grey blocks and logged as resized.
        {"truncated.tif", tiff.substr(0, tiff.size() / 2), "damaged TIFF picture: "},
        {"bad_code.jpg", jpeg_with_bad_huffman_code(jpeg),
         "damaged picture: VipsJpeg: Corrupt JPEG data: bad Huffman code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / c.name;
        write_bytes(path, c.bytes);
        // The limits are smaller than the pictures encoded above, so no case can pass as a skip
        // for already fitting.
        const ImageResult result = resize_one_image(path, 100, 100);
        EXPECT_EQ(result.status, "failed");
        EXPECT_EQ(result.name, c.name);
        EXPECT_FALSE(result.error.empty());
        // An empty message_part is found at position 0, so for those cases the check above, that
        // there is a message at all, is the one that counts.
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
    // The last case puts PNG bytes behind a .webp name, so decoder and encoder belong to different
    // formats and the message must still come from the decoding side.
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
        // No part of the folder's path may appear, which covers the picture's own path as well as
        // the temporary's.
        EXPECT_EQ(result.error.find(dir.path().string()), std::string::npos) << result.error;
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
    // Asking resize_temporary_path for the name puts the folder exactly where the encoder will
    // want its file.
    const fs::path blocker = resize_temporary_path(path);
    fs::create_directory(blocker);
    // fs::remove refuses a folder that is not empty, so only a recursive delete during cleanup
    // could take this file away; the last check rules that out.
    write_bytes(blocker / "keep.txt", "mine");
    const ImageResult result = resize_one_image(path, 200, 200);
    EXPECT_EQ(result.status, "failed");
    EXPECT_FALSE(result.error.empty());
    EXPECT_TRUE(read_bytes(path) == bytes) << "the picture file changed";
    EXPECT_EQ(read_bytes(blocker / "keep.txt"), "mine");
}

TEST(resize_one_image, missing_file_is_thrown_to_the_caller) {
    ScratchDir dir;
    // Unlike a damaged picture, a missing file yields no ImageResult with status "failed", so
    // callers must be ready for the exception too.
    EXPECT_THROW(resize_one_image(dir / "gone.png", 100, 100), fs::filesystem_error);
}

TEST(resize_one_image, skip_decodes_no_pixels) {
    ScratchDir dir;
    const fs::path path = dir / "image10.png";
    // The size can still be read from the intact header, and the limits in the first call equal
    // it, so nothing beyond the header is needed there.
    const std::string bytes = corrupt_png_pixels(encoded(photo(300, 200), ".png"));
    write_bytes(path, bytes);
    const ImageResult skip = resize_one_image(path, 300, 200);
    EXPECT_EQ(skip.status, "skipped") << skip.error;
    EXPECT_EQ(skip.old_size, (PixelSize{300, 200}));
    // The same file fails once its pixels are needed, so the skip really decoded nothing.
    const ImageResult resize = resize_one_image(path, 100, 100);
    EXPECT_EQ(resize.status, "failed");
    EXPECT_TRUE(read_bytes(path) == bytes) << "the picture file changed";
}

TEST(resize_one_image, concurrent_failures_keep_their_own_messages) {
    // Each JPEG declares a different, unsupported sample precision, which libjpeg names in its
    // message; good pictures run between them so failures and successes overlap.
    std::string jpeg = encoded(photo(300, 200), ".jpg");
    // FF C0 opens the baseline frame header. Two length bytes follow, so the sample precision is
    // at sof + 4.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    ScratchDir dir;
    constexpr int COUNT = 48;
    for (int i = 0; i < COUNT; ++i) {
        std::string bad = jpeg;
        // The values run from 20 to 67. All have two digits, so none is the beginning of another
        // and a search for one cannot match a different picture's number.
        bad[sof + 4] = static_cast<char>(20 + i);
        write_bytes(dir / ("bad" + std::to_string(i) + ".jpg"), bad);
        write_bytes(dir / ("good" + std::to_string(i) + ".jpg"), jpeg);
    }
    // Both vectors get their full size before the threads start, and a thread writes only to the
    // slots whose index it drew, so no lock is needed and nothing is reallocated.
    std::vector<ImageResult> bad(COUNT);
    std::vector<ImageResult> good(COUNT);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // The atomic increment hands each index to exactly one thread. Every thread draws one
            // index past the end before it stops, so next finishes at 48 + 8 = 56.
            for (int i = next++; i < COUNT; i = next++) {
                bad[static_cast<std::size_t>(i)] =
                    resize_one_image(dir / ("bad" + std::to_string(i) + ".jpg"), 150, 150);
                // The good picture follows the bad one on the same thread, so an error left over
                // from the failure would have a chance to spoil it.
                good[static_cast<std::size_t>(i)] =
                    resize_one_image(dir / ("good" + std::to_string(i) + ".jpg"), 150, 150);
            }
        });
    }
    // Joining first makes the threads' writes visible here, so the results can be read without
    // further synchronisation.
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
        // Searches again from just behind the start of the first "precision"; a second hit means
        // that another failure's text was added. If there is no first hit, npos + 1 wraps to 0 and
        // this finds nothing, but the check above has then failed already.
        EXPECT_EQ(r.error.find("precision", r.error.find("precision") + 1), std::string::npos)
            << "another picture's message leaked in: " << r.error;
        // Only failure is ruled out, because a result that is not smaller than its source counts
        // as skipped.
        EXPECT_NE(good[static_cast<std::size_t>(i)].status, "failed")
            << good[static_cast<std::size_t>(i)].error;
    }
}

}  // namespace
}  // namespace travik

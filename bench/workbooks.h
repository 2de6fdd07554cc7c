// The generated workbooks the benchmarks run on: camera photos, pasted screenshots, both mixed,
// and a report beside a large worksheet. Seeded, so every run meets the same pictures.
#pragma once

#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"

namespace travik::bench {

namespace fs = std::filesystem;
using travik::testing::Member;
using vips::VImage;

// An aggregate, so the size tables below can be written as plain {width, height} pairs.
struct Size {
    int width;
    int height;
};

// Seeded photograph-like content: smooth regions, coarse shapes and sensor grain, so that JPEG
// sizes and decoding costs resemble those of camera pictures.
inline std::string photo_jpeg(Size size, int seed) {
    // The coordinate image has two bands, each pixel holding its own x and y. Dividing band 1 by
    // the height gives a ramp from 0 at the top row to just under 1 at the bottom.
    const VImage xy = VImage::xyz(size.width, size.height);
    const VImage y = xy[1] / static_cast<double>(size.height);
    // The cells follow the width, so the large shapes keep their proportion in every size: 4000
    // pixels wide gives cells of 666 pixels. The three generators here use seed, seed + 1 and seed
    // + 2, which is why the looping callers space their seeds by 10.
    const VImage shapes =
        VImage::perlin(size.width, size.height,
                       VImage::option()->set("cell_size", size.width / 6)->set("seed", seed));
    const VImage detail = VImage::perlin(
        size.width, size.height, VImage::option()->set("cell_size", 20)->set("seed", seed + 1));
    const VImage grain = VImage::gaussnoise(
        size.width, size.height, VImage::option()->set("sigma", 5.0)->set("seed", seed + 2));
    // Gaussian noise has a mean of 128 by default, so subtracting 128 centres the grain on zero.
    // The Perlin layers are already centred there, and base only moves brightness up and down
    // around the channel levels added next.
    const VImage base = shapes * 70.0 + detail * 20.0 + (grain - 128.0);
    // The ramp pulls red and blue apart down the picture. With base at 0 the colour goes from 120,
    // 110, 100 at the top to about 160, 110, 60 at the bottom.
    const VImage r = base + 120.0 + y * 40.0;
    const VImage g = base + 110.0;
    const VImage b = base + 100.0 - y * 40.0;
    // The sums are floating point and can leave the 8-bit range, so the cast clips them to 0..255.
    // The interpretation then marks the three joined bands as sRGB for the encoder.
    const VImage rgb = r.bandjoin(g)
                           .bandjoin(b)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return travik::testing::encode_image(rgb, ".jpg[Q=90]");
}

// Screenshot-like content: a window with a title bar, a sidebar, anti-aliased rows of text-like
// marks and an embedded photograph, as in a screenshot pasted into a report.
inline std::string screenshot_png(Size size, int seed) {
    const VImage xy = VImage::xyz(size.width, size.height);
    const VImage x = xy[0];
    const VImage y = xy[1];
    const double sidebar = size.width / 6.0;
    // A libvips comparison yields 255 for true and 0 for false. Dividing by 255 makes a mask of 1
    // and 0 that can be multiplied into the arithmetic below. This one is 1 to the right of the
    // sidebar.
    const VImage panel = (x > sidebar) / 255.0;
    const VImage bar = (y < 40.0) / 255.0;
    // Rows 11 pixels high repeat every 22 from below y = 60, cut into marks of 47 pixels in every
    // 61 and left blank in the last 140 of every 700 columns. The seed shifts the pattern
    // sideways: seed 1 shifts it by 7, so the first mark covers x 0 to 39. The blur gives the
    // marks soft edges.
    const VImage marks = (((((x + seed * 7) % 61.0) < 47.0) & ((y % 22.0) < 11.0) & (y > 60.0) &
                           ((x % 700.0) < 560.0)) /
                          255.0)
                             .gaussblur(0.6);
    // The embedded photograph covers 40% of the width and 50% of the height, a fifth of the
    // picture.
    const VImage photo_area = ((x > size.width * 0.55) & (x < size.width * 0.95) &
                               (y > size.height * 0.3) & (y < size.height * 0.8)) /
                              255.0;
    // The noise mean of 128 is taken off and 130 put back, so the embedded photograph varies
    // around a middle grey of 130.
    const VImage picture =
        VImage::perlin(size.width, size.height,
                       VImage::option()->set("cell_size", 64)->set("seed", seed)) *
            60.0 +
        VImage::gaussnoise(size.width, size.height,
                           VImage::option()->set("sigma", 4.0)->set("seed", seed + 1)) -
        128.0 + 130.0;
    // Everything is subtracted from a near-white 248. The marks begin below the title bar, so the
    // two dark terms don't add up and the result stays within 8 bits. In the bar at x = 0, red is
    // 98, green 68 and blue 164, which gives the bar its tint.
    const VImage grey = 248.0 - panel * 12.0 - marks * 180.0 - bar * 150.0 - x / size.width * 10.0;
    const VImage window =
        grey.bandjoin(grey - bar * 30.0).bandjoin(grey + (1.0 - panel) * 6.0 + bar * 60.0);
    const VImage photo = picture.bandjoin(picture * 0.9 + 10.0).bandjoin(picture * 0.8 + 30.0);
    // The mask picks one source per pixel: where photo_area is 1 the window term vanishes, and
    // where it is 0 the photo term does.
    const VImage rgb = (window * (1.0 - photo_area) + photo * photo_area)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return travik::testing::encode_image(rgb, ".png[compression=6]");
}

// Describes a workbook already written to path. The picture count is of media members, so a
// picture stored under several names counts each time.
struct Workbook {
    std::string name;
    std::string description;
    fs::path path;
    std::size_t pictures = 0;
    double largest_decoded_mb = 0;  // the largest picture as 8-bit RGB in memory
};

// Any kind other than "photos" gives screenshots, and kind also names the file. A count of 0
// writes a workbook without pictures, as neither loop then runs.
inline Workbook make_workbook(const std::string& kind, std::size_t count, const fs::path& folder) {
    const bool photos = kind == "photos";
    const std::vector<Size> sizes =
        photos ? std::vector<Size>{{4000, 3000}, {4608, 3456}, {5184, 3456},
                                   {3000, 4000}, {5472, 3648}, {6000, 4000}}
               : std::vector<Size>{{1920, 1080}, {2560, 1440}, {2880, 1800}, {3840, 2160}};
    // One encoded picture per size, reused under several names: the job does the same work for
    // each, and generating dozens of 24-megapixel pictures would dominate the run.
    std::vector<std::string> encoded;
    // Stops at count, so three pictures cost three encodings and not the whole table.
    for (std::size_t i = 0; i < sizes.size() && i < count; ++i) {
        const int seed = static_cast<int>(i) * 10 + 1;
        encoded.push_back(photos ? photo_jpeg(sizes[i], seed) : screenshot_png(sizes[i], seed));
    }
    Workbook out;
    out.name = kind;
    out.pictures = count;
    std::vector<Member> members;
    double largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Cycles through what was encoded: with six photo sizes, the seventh picture is the first
        // one again under a new name.
        const std::size_t which = i % encoded.size();
        const Size s = sizes[which];
        // Three bytes per pixel: 6000 x 4000 gives 72,000,000 bytes, about 68.7 MB after the
        // division below.
        largest = std::max(largest, static_cast<double>(s.width) * s.height * 3);
        members.push_back({"xl/media/image" + std::to_string(i + 1) + (photos ? ".jpeg" : ".png"),
                           encoded[which], false});
    }
    out.largest_decoded_mb = largest / (1024.0 * 1024.0);
    out.path = folder / (kind + ".xlsx");
    travik::testing::write_workbook(out.path, members);
    out.description = std::to_string(count) + (photos ? " JPEG photos" : " PNG screenshots");
    return out;
}

// Photos with every fourth picture a screenshot, as a report full of pasted pictures holds them.
inline Workbook make_mixed(std::size_t count, const fs::path& folder) {
    const std::vector<Size> photo_sizes = {{4000, 3000}, {4608, 3456}, {5184, 3456},
                                           {3000, 4000}, {5472, 3648}, {6000, 4000}};
    const std::vector<Size> shot_sizes = {{1920, 1080}, {2560, 1440}, {2880, 1800}, {3840, 2160}};
    std::vector<std::string> photos;
    std::vector<std::string> shots;
    // All ten pictures are encoded whatever count is. Photo seeds end in 1 and screenshot seeds in
    // 5, so the two kinds draw different noise.
    for (std::size_t i = 0; i < photo_sizes.size(); ++i) {
        photos.push_back(photo_jpeg(photo_sizes[i], static_cast<int>(i) * 10 + 1));
    }
    for (std::size_t i = 0; i < shot_sizes.size(); ++i) {
        shots.push_back(screenshot_png(shot_sizes[i], static_cast<int>(i) * 10 + 5));
    }
    Workbook out;
    out.name = "mixed";
    out.pictures = count;
    std::vector<Member> members;
    std::size_t shot_count = 0;
    double largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool shot = i % 4 == 3;
        // Each kind cycles on its own. The photos so far number i - shot_count: at i = 4 one
        // screenshot has gone by, so photo 3 is next, and at i = 8 the index is 6, which wraps to
        // photo 0.
        const std::size_t which =
            shot ? shot_count % shots.size() : (i - shot_count) % photos.size();
        const Size s = shot ? shot_sizes[which] : photo_sizes[which];
        largest = std::max(largest, static_cast<double>(s.width) * s.height * 3);
        members.push_back({"xl/media/image" + std::to_string(i + 1) + (shot ? ".png" : ".jpeg"),
                           shot ? shots[which] : photos[which], false});
        // Counted only after the index above has used it, so the first screenshot, at i = 3, is
        // shots[0].
        shot_count += shot ? 1 : 0;
    }
    out.largest_decoded_mb = largest / (1024.0 * 1024.0);
    out.path = folder / "mixed.xlsx";
    travik::testing::write_workbook(out.path, members);
    out.description = std::to_string(count - shot_count) + " JPEG photos and " +
                      std::to_string(shot_count) + " PNG screenshots";
    return out;
}

// A worksheet of about 10 MB: numbers, dates and shared-string references with the spread of a
// real report, so that Deflate meets what it meets in such workbooks.
inline std::string worksheet_xml(std::size_t target_bytes) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    // A xorshift generator with a fixed start, so every call gives the same sheet. The state must
    // not be zero, because zero would only produce zeros.
    std::uint64_t state = 88172645463325252ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static constexpr const char* COLUMNS[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
    // The length is tested before each row, so the sheet ends at or slightly above the target, by
    // at most one row and the closing tags.
    for (std::size_t row = 1; out.size() < target_bytes; ++row) {
        const std::string r = std::to_string(row);
        out += "<row r=\"" + r + "\" spans=\"1:8\">";
        out += "<c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(next() % 400) + "</v></c>";
        out +=
            "<c r=\"B" + r + "\" s=\"3\"><v>" + std::to_string(44927 + next() % 730) + "</v></c>";
        // Columns A and B are written above, so this starts at C. The style number cycles 3, 1, 2
        // over the columns.
        for (int c = 2; c < 8; ++c) {
            const std::uint64_t v = next();
            // One draw supplies both parts of the number: 1234567 becomes 34567.48, from the
            // remainders by 100000 and by 97.
            out += "<c r=\"" + std::string(COLUMNS[c]) + r + "\" s=\"" + std::to_string(1 + c % 3) +
                   "\"><v>" + std::to_string(v % 100000) + "." + std::to_string(v % 97) +
                   "</v></c>";
        }
        out += "</row>";
    }
    return out + "</sheetData></worksheet>";
}

inline std::string photo_webp(Size size, int seed) {
    const std::string encoded = photo_jpeg(size, seed);  // libvips reads it in place
    // Pixels are decoded lazily, while encode_image pulls them, so the encoded bytes must live
    // until that call returns.
    const VImage jpeg = VImage::new_from_buffer(encoded, "");
    return travik::testing::encode_image(jpeg, ".webp[Q=90]");
}

// 12 pictures as a report holds them, pasted photos and screenshots and two small logos, beside
// a 10 MB worksheet.
inline Workbook make_report(const fs::path& folder) {
    std::vector<Member> members;
    const std::string photo1 = photo_jpeg({4000, 3000}, 3);
    const std::string photo2 = photo_jpeg({4608, 3456}, 5);
    const std::string shot1 = screenshot_png({1920, 1080}, 7);
    const std::string shot2 = screenshot_png({2560, 1440}, 9);
    const std::string webp = photo_webp({3000, 2000}, 11);
    const std::string logo = screenshot_png({600, 400}, 13);
    // Six encodings fill twelve members, each used twice. The table holds pointers to avoid
    // copying the large strings into it; the loop below copies them into the members.
    const std::pair<std::string, const std::string*> pictures[] = {
        {"image1.jpeg", &photo1}, {"image2.png", &shot1},  {"image3.jpeg", &photo2},
        {"image4.png", &shot2},   {"image5.webp", &webp},  {"image6.png", &logo},
        {"image7.jpeg", &photo1}, {"image8.png", &shot1},  {"image9.jpeg", &photo2},
        {"image10.png", &shot2},  {"image11.webp", &webp}, {"image12.png", &logo},
    };
    for (const auto& [name, data] : pictures) {
        members.push_back({"xl/media/" + name, *data, false});
    }
    members.push_back({"xl/worksheets/sheet2.xml", worksheet_xml(10u << 20)});
    Workbook out;
    out.name = "report";
    out.pictures = 12;
    // Written by hand for photo2, the largest picture here, about 45.6 MB. This and the count of
    // 12 have to change together with the table above.
    out.largest_decoded_mb = 4608.0 * 3456 * 3 / (1024.0 * 1024.0);
    out.path = folder / "report.xlsx";
    travik::testing::write_workbook(out.path, members);
    out.description = "12 mixed pictures and a 10 MB worksheet";
    return out;
}

}  // namespace travik::bench

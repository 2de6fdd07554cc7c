// fuzz_seeds OUT: writes the seed corpora OUT/archive and OUT/image from small workbooks and
// pictures made in code, plus the sample workbook when given as a second argument.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shrink/picture/image.h"
#include "tests/support/shown_parts.h"
#include "tests/support/fixtures.h"
#include "tests/support/zip_layout.h"

namespace fs = std::filesystem;
using travik::testing::Member;

namespace {

// The index of the extension in SUPPORTED_IMAGES, as the image target reads its first byte.
char extension_byte(std::string_view extension) {
    for (std::size_t i = 0; i < travik::SUPPORTED_IMAGES.size(); ++i) {
        if (travik::SUPPORTED_IMAGES[i] == extension) {
            return static_cast<char>(i);
        }
    }
    return 0;
}

// Drawings, charts and VML drawings as the shown-size readers meet them.
void write_drawing_seeds(const fs::path& folder) {
    using namespace travik::testing;
    fs::create_directories(folder);
    const std::vector<std::string> seeds = {
        drawing_xml(two_cell_anchor(0, 0, 3, 4, picture_xml("rId1", 0, 0))),
        drawing_xml(one_cell_anchor(1, 1, 1080000, 720000,
                                    group_xml(1000, 1000, 2000, 2000, picture_xml("rId1", 500, 500,
                                              R"(<a:srcRect l="1000" r="2000"/><a:stretch/>)")))),
        drawing_xml(absolute_anchor(9000, 9000, filled_shape_xml("rId2", 9000, 9000) +
                                                    chart_frame_xml("rId3", 9000, 9000))),
        chart_xml("rId1"),
        vml_xml("rId1", "120pt", "60pt"),
    };
    int n = 0;
    for (const std::string& seed : seeds) {
        write_bytes(folder / ("seed" + std::to_string(++n) + ".xml"), seed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT [sample.xlsx]\n");
        return 2;
    }
    travik::init_image_library();
    const fs::path out = argv[1];
    const fs::path archives = out / "archive";
    const fs::path images = out / "image";
    fs::create_directories(archives);
    fs::create_directories(images);

    // Pictures: each format in grey, RGB and RGBA, small enough for thousands of runs a second,
    // under its own extension and under one that names another format. Limit byte 0x00 gives
    // 101 x 101, so the 160 x 120 pictures are resized and the 64 x 48 ones skipped.
    struct Picture {
        const char* format;
        const char* extension;
    };
    const Picture pictures[] = {{"png", ".png"},   {"jpg", ".jpg"},  {"tif", ".tif"},
                                {"webp", ".webp"}, {"bmp", ".bmp"},  {"png", ".jpg"},
                                {"jpg", ".png"},   {"tif", ".tiff"}, {"webp", ".jpeg"}};
    int n = 0;
    for (const Picture& picture : pictures) {
        for (const int bands : {1, 3, 4}) {
            for (const auto& [width, height] : {std::pair{160, 120}, std::pair{64, 48}}) {
                std::string bytes;
                bytes += extension_byte(picture.extension);
                bytes += '\0';
                bytes += travik::testing::make_picture(width, height, picture.format, bands);
                travik::testing::write_bytes(images / ("seed" + std::to_string(++n)), bytes);
            }
        }
    }

    // Workbooks: a plain one with pictures, the refused kinds, stored and deflated members.
    const std::string png = travik::testing::make_picture(160, 120, "png");
    const std::string jpg = travik::testing::make_picture(64, 48, "jpg");
    n = 0;
    auto archive = [&](const std::vector<Member>& members) {
        travik::testing::write_zip(archives / ("seed" + std::to_string(++n) + ".xlsx"), members);
    };
    std::vector<Member> book = travik::testing::workbook_members();
    book.push_back({"xl/media/image1.png", png, false});
    book.push_back({"xl/media/image2.jpg", jpg, true});
    archive(book);
    archive(travik::testing::workbook_members());
    archive({{"../evil.txt", "x"}});
    archive({{"/tmp/evil.txt", "x"}});
    archive({{"xl/../docProps/app.xml", "<x/>"}, {"a/b/", ""}});
    archive({{"xl/media/link.png", "image1.png", true, 0120777}});
    archive({{"a.txt", std::string(5000, 'a'), true, 0100644}, {"b.txt", "b", false}});
    // Members whose data overlap: refused before any is inflated.
    travik::testing::write_bytes(
        archives / ("seed" + std::to_string(++n) + ".xlsx"),
        travik::testing::overlapping_zip({"[Content_Types].xml", "xl/media/image1.png"}, png));
    write_drawing_seeds(out / "drawing");
    if (argc > 2) {
        fs::copy_file(argv[2], archives / "sample.xlsx", fs::copy_options::overwrite_existing);
    }
    return 0;
}

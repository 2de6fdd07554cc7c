// travik-cli --ppi: pictures sized for where the workbook shows them, alone and in a batch.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/fixtures.h"
#include "tests/support/shown_parts.h"

namespace travik {
namespace {

using namespace travik::testing;

// One 800×600 picture shown at 200×150 pixels of 96 ppi.
void write_shown_book(const fs::path& path) {
    // The picture is reached by a chain: the sheet relates to the drawing, the drawing to the
    // image, and the id returned by the second relation is what the picture's XML refers to.
    BookParts book;
    const std::string sheet = book.add_sheet();
    book.relate(sheet, "drawing", "xl/drawings/drawing1.xml");
    const std::string id = book.relate("xl/drawings/drawing1.xml", "image", "xl/media/image1.png");
    book.add_part("xl/drawings/drawing1.xml",
                  drawing_xml(one_cell_anchor(0, 0, 200 * 9525, 150 * 9525,
                                              picture_xml(id, 200 * 9525, 150 * 9525))),
                  DRAWING_CONTENT);
    std::vector<Member> members = book.members();
    // The drawing only names the image, so its bytes are added to the member list before the zip
    // is written.
    members.push_back({"xl/media/image1.png", make_picture(800, 600, "png"), false});
    write_zip(path, members);
}

// Reads the size from the stored picture itself, not from what travik-cli reports. The image
// refers to member.data without copying it, so it must not outlive the member.
PixelSize picture_size(const fs::path& workbook) {
    for (const Member& member : read_zip(workbook)) {
        if (member.name == "xl/media/image1.png") {
            const vips::VImage image = vips::VImage::new_from_buffer(member.data, "");
            return {image.width(), image.height()};
        }
    }
    // No member of that name gives a value-initialized size.
    return {};
}

TEST_F(Cli, ppi_must_be_a_whole_number_from_50_to_600) {
    write_shown_book(scratch_ / "Book.xlsx");
    // 49 and 601 lie just outside the range; the others are no number, a fraction and an empty
    // argument.
    for (const char* value : {"49", "601", "abc", "220.5", ""}) {
        SCOPED_TRACE(value);
        const CliRun run_result = run({"Book.xlsx", "out.xlsx", "--max-width", "1600",
                                       "--max-height", "1200", "--ppi", value});
        EXPECT_EQ(run_result.status, 2);
        EXPECT_NE(run_result.err.find("--ppi must be a whole number from 50 to 600, not \"" +
                                      std::string(value) + "\""),
                  std::string::npos)
            << run_result.err;
        EXPECT_FALSE(fs::exists(scratch_ / "out.xlsx"));
    }
}

TEST_F(Cli, ppi_sizes_pictures_as_shown_alone_and_in_a_batch) {
    write_shown_book(scratch_ / "Book.xlsx");
    // The 1600×1200 box is larger than the 800×600 picture, so only the ppi can shrink it.
    // Drawings measure in EMU, 914400 to the inch, so one pixel at 96 ppi is 9525. The shown width
    // is 200 × 9525 = 1905000 EMU, and at 360000 to the centimetre that is 5.3 cm.
    const CliRun single = run({"Book.xlsx", "out.xlsx", "--max-width", "1600", "--max-height",
                               "1200", "--ppi", "96"});
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_NE(single.out.find("[OK] image1.png: 800×600 → 200×150 (shown 5.3 × 4.0 cm)"),
              std::string::npos)
        << single.out;
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(picture_size(scratch_ / "out.xlsx"), (PixelSize{200, 150}));

    fs::create_directory(scratch_ / "dir");
    // Twice the ppi doubles each side: 200×150 at 96 becomes 400×300 at 192. The value is joined
    // with an equals sign here, so both spellings are covered.
    const CliRun batch = run({"Book.xlsx", "--output-dir", "dir", "--max-width", "1600",
                              "--max-height", "1200", "--ppi=192"});
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(picture_size(scratch_ / "dir" / "Book.xlsx"), (PixelSize{400, 300}));
}

}  // namespace
}  // namespace travik

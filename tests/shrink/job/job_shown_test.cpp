// The shown-size mode through the whole job: each kind of use gives its picture's exact size,
// the log says how large it is shown or why the box sized it, and a broken drawing only leaves
// its pictures to the box.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/job/job.h"
#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/shown_parts.h"

namespace travik {
namespace {

using namespace travik::testing;

constexpr std::int64_t PX = 9525;  // one pixel at 96 ppi, in EMU

// Pictures 1 to 12 of 800×600 and 13 of 3000×3000, each shown as its row below says.
std::vector<Member> shown_workbook() {
    BookParts book;
    const std::string sheet = book.add_sheet();
    const std::string drawing = "xl/drawings/drawing1.xml";
    book.relate(sheet, "drawing", drawing);
    auto image = [&](int n) {
        return book.relate(drawing, "image", "xl/media/image" + std::to_string(n) + ".png");
    };
    std::string anchors;
    anchors += one_cell_anchor(0, 0, 200 * PX, 150 * PX, picture_xml(image(1), 200 * PX, 150 * PX));
    const std::string twice = image(2);
    anchors += absolute_anchor(100 * PX, 300 * PX, picture_xml(twice, 100 * PX, 300 * PX));
    anchors += absolute_anchor(300 * PX, 100 * PX, picture_xml(twice, 300 * PX, 100 * PX));
    anchors += absolute_anchor(200 * PX, 150 * PX,
                               picture_xml(image(3), 200 * PX, 150 * PX,
                                           R"(<a:srcRect l="25000" r="25000"/><a:stretch/>)"));
    anchors += absolute_anchor(
        200 * PX, 150 * PX,
        group_xml(200 * PX, 150 * PX, 400 * PX, 300 * PX, picture_xml(image(4), 400 * PX, 300 * PX)));
    // Two default columns and five default rows, the a:ext zero: 128×100 pixels and the margin.
    anchors += two_cell_anchor(0, 10, 2, 15, picture_xml(image(5), 0, 0));
    const std::string chart = "xl/charts/chart1.xml";
    anchors += absolute_anchor(400 * PX, 200 * PX,
                               chart_frame_xml(book.relate(drawing, "chart", chart), 400 * PX, 200 * PX));
    anchors += absolute_anchor(2000 * PX, 2000 * PX, picture_xml(image(13), 2000 * PX, 2000 * PX));
    book.add_part(drawing, drawing_xml(anchors), DRAWING_CONTENT);
    book.add_part(chart, chart_xml(book.relate(chart, "image", "xl/media/image7.png")), CHART_CONTENT);
    const std::string vml = "xl/drawings/vmlDrawing1.vml";
    book.relate(sheet, "vmlDrawing", vml);
    book.add_part(vml, vml_xml(book.relate(vml, "image", "xl/media/image6.png"), "150pt", "75pt"));
    book.relate(sheet, "image", "xl/media/image8.png");  // the sheet's background
    book.add_part("xl/richData/richValueRel.xml", "<richValueRels/>",
                  "application/vnd.ms-excel.richvaluerel+xml");
    book.relate("xl/richData/richValueRel.xml", "image", "xl/media/image9.png");
    // image10.png: nothing refers to it. image11.png: its drawing is cut short.
    const std::string sheet2 = book.add_sheet();
    book.relate(sheet2, "drawing", "xl/drawings/drawing2.xml");
    book.relate("xl/drawings/drawing2.xml", "image", "xl/media/image11.png");
    book.add_part("xl/drawings/drawing2.xml", "<xdr:wsDr><xdr:absoluteAnchor>", DRAWING_CONTENT);
    // image12.png: shown larger than it is.
    const std::string drawing3 = "xl/drawings/drawing3.xml";
    const std::string sheet3 = book.add_sheet();
    book.relate(sheet3, "drawing", drawing3);
    book.add_part(drawing3,
                  drawing_xml(absolute_anchor(
                      1000 * PX, 900 * PX,
                      picture_xml(book.relate(drawing3, "image", "xl/media/image12.png"), 1000 * PX,
                                  900 * PX))),
                  DRAWING_CONTENT);
    std::vector<Member> members = book.members();
    const std::string picture = make_picture(800, 600, "png");
    for (int n = 1; n <= 12; ++n) {
        members.push_back({"xl/media/image" + std::to_string(n) + ".png", picture, false});
    }
    members.push_back({"xl/media/image13.png", make_picture(3000, 3000, "png"), false});
    return members;
}

TEST_F(Job, sizes_each_picture_for_where_it_is_shown) {
    write_zip(input(), shown_workbook());
    JobQueue queue;
    JobArgs args{input(), output(), 1200, 1200};
    args.ppi = 96;
    process_excel(args, queue, places_, {});
    std::vector<std::string> lines;
    std::string last;
    while (std::optional<JobMessage> m = queue.try_take()) {
        if (m->kind == "log") {
            lines.push_back(m->text);
        }
        last = m->kind == "error" ? m->text : m->kind;
    }
    ASSERT_EQ(last, "done");
    const std::vector<std::string> expected = {
        "[OK] image1.png: 800×600 → 200×150 (shown 5.3 × 4.0 cm)",
        "[OK] image2.png: 800×600 → 400×300 (shown 7.9 × 7.9 cm)",
        // Half of it kept: the whole picture is twice as wide as shown.
        "[OK] image3.png: 800×600 → 400×300 (shown 10.6 × 4.0 cm)",
        "[OK] image4.png: 800×600 → 200×150 (shown 5.3 × 4.0 cm)",
        // 128×100 pixels of cells and a tenth more: 141×110.
        "[OK] image5.png: 800×600 → 147×110 (shown 3.7 × 2.9 cm)",
        "[OK] image6.png: 800×600 → 200×150 (shown 5.3 × 2.6 cm)",
        "[OK] image7.png: 800×600 → 400×300 (shown 10.6 × 5.3 cm)",
        "[SKIP] image8.png (box size: shown size unknown)",
        "[SKIP] image9.png (box size: shown size unknown)",
        "[SKIP] image10.png (box size: not shown on any sheet)",
        "[SKIP] image11.png (box size: its drawing could not be read)",
        "[SKIP] image12.png (shown 26.5 × 23.8 cm)",
        // Shown at 2000×2000, capped by the box.
        "[OK] image13.png: 3000×3000 → 1200×1200 (shown 52.9 × 52.9 cm)",
    };
    EXPECT_EQ(lines, expected);
    std::map<std::string, std::string> out;
    for (const Member& member : read_zip(output())) {
        out[member.name] = member.data;
    }
    const vips::VImage five = vips::VImage::new_from_buffer(out["xl/media/image5.png"], "");
    EXPECT_EQ(five.width(), 147);
    EXPECT_EQ(five.height(), 110);
}

TEST_F(Job, box_mode_lines_stay_as_they_were) {
    write_zip(input(), shown_workbook());
    const std::vector<JobMessage> messages = run(1200, 1200);
    ASSERT_EQ(messages.back().kind, "done");
    EXPECT_EQ(messages[1].text, "[SKIP] image1.png");
}

}  // namespace
}  // namespace travik

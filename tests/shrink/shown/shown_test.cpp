// Where pictures are shown: small workbooks made part by part, read back as sizes.
#include "shrink/shown/shown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shrink/job/pool.h"
#include "shrink/shown/package.h"
#include "tests/support/fixtures.h"
#include "tests/support/shown_parts.h"

namespace travik {
namespace {

using testing::BookParts;
using namespace travik::testing;

constexpr std::int64_t COLUMN = 64 * EMU_PER_PIXEL;  // a default column
constexpr std::int64_t ROW = 15 * EMU_PER_POINT;     // a default row
constexpr std::int64_t CM = EMU_PER_CM;

// A tenth more, rounded up: the margin on sizes that only the cells give.
std::int64_t with_margin(std::int64_t emu) {
    // Adding 9 before the integer division rounds up: 10 gives 119 / 10 = 11, and 11 gives 130 /
    // 10 = 13 for an exact 12.1. This holds for sizes of zero and above.
    return (emu * 11 + 9) / 10;
}

// Lays the members out as the files of an unpacked workbook, which is the form find_shown_sizes
// reads. The parent folders are made first because a member carries its whole path in its name.
void unpack(const std::vector<Member>& members, const fs::path& root) {
    for (const Member& member : members) {
        const fs::path file = root / path_from_utf8(member.name);
        fs::create_directories(file.parent_path());
        write_bytes(file, member.data);
    }
}

// A workbook with one sheet whose drawing holds anchors; the pictures image1.png and
// image2.png are the drawing's rId1 and rId2.
BookParts sheet_with_drawing(const std::string& anchors, std::string head = "",
                             std::string rows = "") {
    BookParts book;
    const std::string sheet = book.add_sheet(std::move(head), std::move(rows));
    book.add_part("xl/drawings/drawing1.xml", drawing_xml(anchors), DRAWING_CONTENT);
    book.relate(sheet, "drawing", "xl/drawings/drawing1.xml");
    // The order of these two calls matters: the cases write rId1 into their XML by hand and expect
    // it to mean image1.png.
    book.relate("xl/drawings/drawing1.xml", "image", "xl/media/image1.png");
    book.relate("xl/drawings/drawing1.xml", "image", "xl/media/image2.png");
    return book;
}

// One workbook and what the scan must say of it. The book is a function, so it is built only when
// its case runs; extent stays {} where the status comes without a size.
struct Case {
    const char* name;
    std::function<BookParts()> book;
    ShownStatus status;
    Extent extent;  // of image1.png
};

TEST(find_shown_sizes, reads_each_kind_of_use) {
    const std::vector<Case> cases = {
        {"two-cell anchor with a zero a:ext: the cells, with the margin",
         [] { return sheet_with_drawing(two_cell_anchor(0, 0, 2, 3, picture_xml("rId1", 0, 0))); },
         ShownStatus::shown, {with_margin(2 * COLUMN), with_margin(3 * ROW)}},
        {"two-cell anchor on set widths, a hidden column and row heights",
         [] {
             // Width 20 counts as 140 pixels, the hidden second column as none, the third as the
             // default 64, and the offset 95250 EMU adds 10 more: 214 pixels before the margin. In
             // height, the 30 points of row 1 are left, since row 2 is hidden. The margin applies
             // because the zero a:ext leaves only the cells to go by.
             return sheet_with_drawing(
                 two_cell_anchor(0, 0, 3, 2, picture_xml("rId1", 0, 0), 0, 95250),
                 R"(<cols><col min="1" max="1" width="20" customWidth="1"/><col min="2" max="2" width="9" hidden="1"/></cols>)",
                 R"(<row r="1" ht="30" customHeight="1"/><row r="2" hidden="1"/>)");
         },
         ShownStatus::shown,
         {with_margin(140 * EMU_PER_PIXEL + COLUMN + 95250), with_margin(30 * EMU_PER_POINT)}},
        {"rows below the last anchor are not read",
         [] {
             // The anchor ends at row 1, while the markup of row 91 is broken on purpose: a reader
             // that went on that far would fail instead of giving a size. The height is the 30
             // points of row 1, 381000 EMU, which is more than the 1 cm (360000 EMU) of a:ext.
             return sheet_with_drawing(
                 two_cell_anchor(0, 0, 2, 1, picture_xml("rId1", 1 * CM, 1 * CM)), "",
                 R"(<row r="1" ht="30" customHeight="1"/><row r="90"/><row r="91"><c r=A91 )");
         },
         ShownStatus::shown, {2 * COLUMN, 30 * EMU_PER_POINT}},
        {"two-cell anchor whose a:ext is smaller than its cells: the cells, no margin",
         [] {
             // Two default columns are 1219200 EMU and three default rows 571500, both above the
             // 360000 of a:ext. The cells win, and as a:ext gives a size too, no margin is added.
             return sheet_with_drawing(
                 two_cell_anchor(0, 0, 2, 3, picture_xml("rId1", 1 * CM, 1 * CM)));
         },
         ShownStatus::shown, {2 * COLUMN, 3 * ROW}},
        {"two-cell anchor whose a:ext is larger than its cells",
         [] {
             // The reverse of the case before: one default column is 609600 EMU against 2880000
             // for 8 cm, so a:ext wins on both sides.
             return sheet_with_drawing(
                 two_cell_anchor(0, 0, 1, 1, picture_xml("rId1", 8 * CM, 6 * CM)));
         },
         ShownStatus::shown, {8 * CM, 6 * CM}},
        {"one-cell anchor",
         [] {
             return sheet_with_drawing(
                 one_cell_anchor(1, 1, 3 * CM, 2 * CM, picture_xml("rId1", 3 * CM, 2 * CM)));
         },
         ShownStatus::shown, {3 * CM, 2 * CM}},
        {"absolute anchor with a stale a:ext: the larger of the two",
         [] {
             // The larger value is taken side by side, not as a pair: the width 4 cm comes from
             // the anchor and the height 3 cm from a:ext.
             return sheet_with_drawing(
                 absolute_anchor(4 * CM, 1 * CM, picture_xml("rId1", 2 * CM, 3 * CM)));
         },
         ShownStatus::shown, {4 * CM, 3 * CM}},
        {"used twice at two sizes: the largest on each side",
         [] {
             // The result, 8 x 5 cm, matches neither use: the width comes from the first anchor
             // and the height from the second.
             return sheet_with_drawing(
                 absolute_anchor(8 * CM, 2 * CM, picture_xml("rId1", 8 * CM, 2 * CM)) +
                 one_cell_anchor(0, 0, 3 * CM, 5 * CM, picture_xml("rId1", 3 * CM, 5 * CM)));
         },
         ShownStatus::shown, {8 * CM, 5 * CM}},
        {"cropped: the full picture is the shown size over the part kept",
         [] {
             // srcRect counts in thousandths of a percent. Cutting 25% at the left and at the
             // right keeps half the width, so 4 cm / 0.5 = 8 cm; cutting 50% at the bottom keeps
             // half the height, so 3 cm / 0.5 = 6 cm.
             return sheet_with_drawing(absolute_anchor(
                 4 * CM, 3 * CM,
                 picture_xml("rId1", 4 * CM, 3 * CM,
                             R"(<a:srcRect l="25000" r="25000" b="50000"/><a:stretch><a:fillRect/></a:stretch>)")));
         },
         ShownStatus::shown, {8 * CM, 6 * CM}},
        {"nested groups scale their children",
         [] {
             // Outer: shown 4 x 2 cm, children in 8 x 4 cm (half); inner: 4 x 4 cm holding
             // 2 x 2 cm of children (double): the picture's 2 x 1 cm shows at 2 x 1 cm.
             return sheet_with_drawing(absolute_anchor(
                 4 * CM, 2 * CM,
                 group_xml(4 * CM, 2 * CM, 8 * CM, 4 * CM,
                           group_xml(4 * CM, 4 * CM, 2 * CM, 2 * CM,
                                     picture_xml("rId1", 2 * CM, 1 * CM)))));
         },
         ShownStatus::shown, {2 * CM, 1 * CM}},
        {"a shape filled with the stretched picture",
         [] {
             return sheet_with_drawing(
                 absolute_anchor(5 * CM, 2 * CM, filled_shape_xml("rId1", 5 * CM, 2 * CM)));
         },
         ShownStatus::shown, {5 * CM, 2 * CM}},
        {"both branches of mc:AlternateContent",
         [] {
             // Which branch is drawn depends on the program that opens the workbook, so both must
             // count: the height 6 cm comes from the Choice, the width 7 cm from the Fallback, and
             // both exceed the 1 cm anchor.
             return sheet_with_drawing(absolute_anchor(
                 1 * CM, 1 * CM,
                 "<mc:AlternateContent><mc:Choice Requires=\"a14\">" +
                     filled_shape_xml("rId1", 1 * CM, 6 * CM) + "</mc:Choice><mc:Fallback>" +
                     picture_xml("rId1", 7 * CM, 1 * CM) + "</mc:Fallback></mc:AlternateContent>"));
         },
         ShownStatus::shown, {7 * CM, 6 * CM}},
        {"a tiled fill has no size",
         [] {
             // A tile repeats the picture at a scale of its own, so the 5 x 2 cm of the shape must
             // not be reported as the picture's size.
             return sheet_with_drawing(absolute_anchor(
                 5 * CM, 2 * CM, filled_shape_xml("rId1", 5 * CM, 2 * CM, "<a:tile/>")));
         },
         ShownStatus::unknown_size, {}},
        {"a picture outside any anchor has no size",
         [] { return sheet_with_drawing(picture_xml("rId1", 5 * CM, 2 * CM)); },
         ShownStatus::unknown_size, {}},
        {"a picture nothing refers to",
         [] { return sheet_with_drawing(absolute_anchor(1 * CM, 1 * CM, picture_xml("rId2", 1, 1))); },
         ShownStatus::unused, {}},
        {"a broken drawing",
         [] { return sheet_with_drawing("<xdr:absoluteAnchor><xdr:pic>"); },
         ShownStatus::unreadable, {}},
        {"a drawing with a document type and entities",
         [] {
             // The XML is well formed, so it is the document type with its entities that has to
             // make the drawing unreadable, not a syntax error.
             BookParts book = sheet_with_drawing("");
             book.add_part("xl/drawings/drawing1.xml",
                           R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing">&b;</xdr:wsDr>)");
             return book;
         },
         ShownStatus::unreadable, {}},
        {"a drawing nested past the depth limit",
         [] {
             std::string deep;
             for (int i = 0; i < 300; ++i) {
                 deep += "<xdr:grpSp>";
             }
             return sheet_with_drawing(absolute_anchor(1, 1, deep));
         },
         ShownStatus::unreadable, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for every case, so that no part of an earlier workbook is left for the scan
        // to find.
        ScratchDir dir;
        unpack(c.book().members(), dir.path());
        const ShownScan scan = find_shown_sizes(dir.path());
        // Empty for the broken drawings as well: a drawing that cannot be read costs only the
        // pictures it relates to, and failure is kept for trouble that spoils the whole scan.
        EXPECT_EQ(scan.failure, "");
        const PictureShown shown = scan.find("xl/media/image1.png");
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.extent.width, c.extent.width);
        EXPECT_EQ(shown.extent.height, c.extent.height);
    }
}

TEST(find_shown_sizes, reads_charts_vml_and_other_parts) {
    BookParts book;
    const std::string sheet = book.add_sheet();
    const std::string drawing = "xl/drawings/drawing1.xml";
    const std::string chart = "xl/charts/chart1.xml";
    // A part's XML must quote the id that relate returns, so in this test the relationship is made
    // before the text that uses it.
    const std::string chart_id = book.relate(drawing, "chart", chart);
    book.add_part(drawing, drawing_xml(absolute_anchor(9 * CM, 6 * CM, chart_frame_xml(chart_id, 9 * CM, 6 * CM))),
                  DRAWING_CONTENT);
    book.relate(sheet, "drawing", drawing);
    // chart.png fills the plot area: bounded by the chart's frame.
    std::string chart_part = chart_xml(book.relate(chart, "image", "xl/media/chart.png"));
    // userpic.png: a picture in the chart's own drawing, also bounded by the frame.
    const std::string shapes = "xl/drawings/drawing2.xml";
    // The reference goes in as the last child of the chart. If chart_xml stopped writing this
    // closing tag, rfind would give npos and insert would throw.
    chart_part.insert(chart_part.rfind("</c:chartSpace>"),
                      R"(<c:userShapes r:id=")" + book.relate(chart, "chartUserShapes", shapes) +
                          R"("/>)");
    book.add_part(chart, chart_part, CHART_CONTENT);
    // The anchor spans 0.3 of the chart's width and 0.4 of its height, about 2.7 x 2.4 cm of the 9
    // x 6 cm frame. The test still expects the whole frame: an upper bound, not the exact size.
    book.add_part(
        shapes,
        R"(<c:userShapes xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" xmlns:cdr="http://schemas.openxmlformats.org/drawingml/2006/chartDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><cdr:relSizeAnchor><cdr:from><cdr:x>0.1</cdr:x><cdr:y>0.1</cdr:y></cdr:from><cdr:to><cdr:x>0.4</cdr:x><cdr:y>0.5</cdr:y></cdr:to><cdr:pic><cdr:nvPicPr><cdr:cNvPr id="2" name="Logo"/><cdr:cNvPicPr/></cdr:nvPicPr><cdr:blipFill><a:blip r:embed=")" +
            book.relate(shapes, "image", "xl/media/userpic.png") +
            R"("/><a:stretch><a:fillRect/></a:stretch></cdr:blipFill><cdr:spPr/></cdr:pic></cdr:relSizeAnchor></c:userShapes>)",
        CHART_DRAWING_CONTENT);
    // header.png: a header picture of 120 x 60 points.
    const std::string vml = "xl/drawings/vmlDrawing1.vml";
    book.relate(sheet, "vmlDrawing", vml);
    book.add_part(vml, vml_xml(book.relate(vml, "image", "xl/media/header.png"), "120pt", "60pt"));
    // comment.png: a comment's framed background; tiled.png: a tiled one.
    const std::string comments = "xl/drawings/vmlDrawing2.vml";
    book.relate(sheet, "vmlDrawing", comments);
    book.add_part(comments, vml_xml(book.relate(comments, "image", "xl/media/comment.png"), "2in", "1in",
                                    "v:fill"));
    const std::string tiles = "xl/drawings/vmlDrawing3.vml";
    book.relate(sheet, "vmlDrawing", tiles);
    std::string tiled = vml_xml(book.relate(tiles, "image", "xl/media/tiled.png"), "2in", "1in", "v:fill");
    // The 12 is the length of type="frame", quotes included. The test relies on vml_xml writing
    // that text, as replace would throw without it. Only the fill type differs from the comment's
    // picture, yet the size becomes unknown.
    tiled.replace(tiled.find("type=\"frame\""), 12, "type=\"tile\"");
    book.add_part(tiles, tiled);
    // background.png: the sheet's background; cell.png: a picture placed in a cell.
    book.relate(sheet, "image", "xl/media/background.png");
    // The part is an empty element that names no picture, so cell.png counts as used through its
    // relationship alone. In a drawing that is not enough: there, a related picture that the XML
    // never refers to is unused.
    book.add_part("xl/richData/richValueRel.xml", "<richValueRels/>",
                  "application/vnd.ms-excel.richvaluerel+xml");
    book.relate("xl/richData/richValueRel.xml", "image", "xl/media/cell.png");

    ScratchDir dir;
    unpack(book.members(), dir.path());
    const ShownScan scan = find_shown_sizes(dir.path());
    struct Expected {
        const char* picture;
        ShownStatus status;
        Extent extent;
    };
    for (const Expected& e : std::vector<Expected>{
             {"chart.png", ShownStatus::shown, {9 * CM, 6 * CM}},
             {"userpic.png", ShownStatus::shown, {9 * CM, 6 * CM}},
             {"header.png", ShownStatus::shown, {120 * EMU_PER_POINT, 60 * EMU_PER_POINT}},
             {"comment.png", ShownStatus::shown, {2 * EMU_PER_INCH, EMU_PER_INCH}},
             {"tiled.png", ShownStatus::unknown_size, {}},
             {"background.png", ShownStatus::unknown_size, {}},
             {"cell.png", ShownStatus::unknown_size, {}},
         }) {
        SCOPED_TRACE(e.picture);
        const PictureShown shown = scan.find(std::string("xl/media/") + e.picture);
        EXPECT_EQ(shown.status, e.status);
        EXPECT_EQ(shown.extent, e.extent);
    }
}

TEST(find_shown_sizes, a_package_without_content_types_leaves_every_picture_to_the_box) {
    BookParts book = sheet_with_drawing(absolute_anchor(1, 1, picture_xml("rId1", 1, 1)));
    std::vector<Member> members = book.members();
    // This relies on members() putting the content types first; with another order it would drop
    // some other part and test something else.
    members.erase(members.begin());  // [Content_Types].xml
    ScratchDir dir;
    unpack(members, dir.path());
    const ShownScan scan = find_shown_sizes(dir.path());
    EXPECT_NE(scan.failure, "");
    EXPECT_EQ(scan.find("xl/media/image1.png").status, ShownStatus::unreadable);
}

// Which pictures a part shows is lost with its relationships, so no size found elsewhere can be
// trusted: every picture is left to the box, even one another drawing shows at a size.
TEST(find_shown_sizes, a_relationship_part_that_cannot_be_read_leaves_every_picture_to_the_box) {
    BookParts book =
        sheet_with_drawing(absolute_anchor(2 * CM, 2 * CM, picture_xml("rId1", 2 * CM, 2 * CM)));
    const std::string other = book.add_sheet();
    const std::string drawing = "xl/drawings/drawing2.xml";
    book.relate(other, "drawing", drawing);
    // This drawing shows its rId1 at 20 x 9 cm, but without readable relationships nobody can tell
    // which picture that is. If it were image1.png, the 2 x 2 cm found in the first drawing would
    // be far too small.
    book.add_part(drawing,
                  drawing_xml(absolute_anchor(20 * CM, 9 * CM,
                                              picture_xml("rId1", 20 * CM, 9 * CM))),
                  DRAWING_CONTENT);
    std::vector<Member> members = book.members();
    // Added by hand, cut off inside a tag, because the book only writes whole relationships; none
    // is made from drawing2.xml above.
    members.emplace_back("xl/drawings/_rels/drawing2.xml.rels", "<Relationships><Relationship");
    ScratchDir dir;
    unpack(members, dir.path());
    const ShownScan scan = find_shown_sizes(dir.path());
    EXPECT_NE(scan.failure, "");
    EXPECT_EQ(scan.find("xl/media/image1.png").status, ShownStatus::unreadable);
    // No drawing is known to refer to image2.png, but it must not be reported as unused either,
    // since the lost relationships could have named it.
    EXPECT_EQ(scan.find("xl/media/image2.png").status, ShownStatus::unreadable);
}

// Many drawings, one of them larger than the reader takes at a time: read on workers, every
// picture comes out as it does when read on this thread alone.
TEST(find_shown_sizes, reads_the_same_on_workers_as_alone) {
    BookParts book;
    // Forty drawings share five pictures, eight drawings to a picture. Their heights run from 1 to
    // 7 rows, and as 5 and 7 have no common factor, every picture meets all seven heights. The
    // right result therefore needs the uses from several drawings merged, in whatever order the
    // workers finish.
    for (int s = 0; s < 40; ++s) {
        const std::string sheet =
            book.add_sheet(R"(<cols><col min="1" max="2" width="20" customWidth="1"/></cols>)");
        const std::string drawing = "xl/drawings/drawing" + std::to_string(s + 1) + ".xml";
        book.relate(sheet, "drawing", drawing);
        const std::string id =
            book.relate(drawing, "image", "xl/media/image" + std::to_string(s % 5 + 1) + ".png");
        std::string anchors = two_cell_anchor(0, 0, 2, 1 + s % 7, picture_xml(id, 0, 0));
        // Drawing 18, which shows image3.png (17 % 5 + 1). The 400 small anchors only add length;
        // the largest use comes after them, so a reader that lost the later pieces of the file
        // would report a smaller size.
        if (s == 17) {
            for (int i = 0; i < 400; ++i) {
                anchors += absolute_anchor(CM, CM, picture_xml(id, CM, CM));
            }
            anchors += one_cell_anchor(0, 0, 30 * CM, 20 * CM, picture_xml(id, 30 * CM, 20 * CM));
        }
        book.add_part(drawing, drawing_xml(anchors), DRAWING_CONTENT);
    }
    ScratchDir dir;
    unpack(book.members(), dir.path());
    // Guards the test itself: 2u << 16 is 131072 bytes, and if the fixtures' XML became shorter
    // than that, the reading in pieces would no longer be exercised.
    ASSERT_GT(fs::file_size(dir / "xl/drawings/drawing18.xml"), 2u << 16);
    const ShownScan alone = find_shown_sizes(dir.path());
    WorkerPool pool(4);
    const ShownScan side_by_side = find_shown_sizes(dir.path(), &pool);
    ASSERT_EQ(alone.failure, "");
    ASSERT_EQ(side_by_side.failure, "");
    // One entry per picture, however many drawings show it. The counts are asserted on both scans
    // because the loop below walks only the first one and would miss an extra picture in the
    // other.
    ASSERT_EQ(alone.pictures.size(), 5u);
    ASSERT_EQ(side_by_side.pictures.size(), 5u);
    for (const auto& [picture, shown] : alone.pictures) {
        SCOPED_TRACE(picture);
        EXPECT_EQ(shown.status, ShownStatus::shown);
        EXPECT_EQ(side_by_side.find(picture).status, shown.status);
        EXPECT_EQ(side_by_side.find(picture).extent, shown.extent);
    }
    // The large drawing's last anchor is the largest use of its picture.
    EXPECT_EQ(alone.find("xl/media/image3.png").extent, (Extent{30 * CM, 20 * CM}));
}

TEST(resolve_target, follows_the_source_part) {
    struct Row {
        const char* source;
        const char* target;
        std::optional<PartKey> expected;
    };
    // Targets start from the folder of the source part, or from the package root after a leading
    // slash or with an empty source. Percent escapes are decoded, the case is folded and a
    // fragment is dropped. From xl/drawings two steps up reach the root, so a third has no answer,
    // nor has an address outside the package or a bad escape.
    for (const Row& row : std::vector<Row>{
             {"xl/drawings/drawing1.xml", "../media/image1.png", "xl/media/image1.png"},
             {"xl/drawings/drawing1.xml", "/xl/media/Image%201.PNG", "xl/media/image 1.png"},
             {"xl/drawings/drawing1.xml", "./../media/./a.png#frag", "xl/media/a.png"},
             {"xl/drawings/drawing1.xml", "../../../a.png", std::nullopt},
             {"xl/drawings/drawing1.xml", "http://example.invalid/a.png", std::nullopt},
             {"xl/drawings/drawing1.xml", "%zz", std::nullopt},
             {"", "xl/workbook.xml", "xl/workbook.xml"},
         }) {
        SCOPED_TRACE(std::string(row.source) + " -> " + row.target);
        EXPECT_EQ(resolve_target(row.source, row.target), row.expected);
    }
    // The way back from a relationship part to its source: the _rels folder and the .rels ending
    // go. The package's own relationships give the empty source that resolve_target accepts, and a
    // name outside a _rels folder gives nothing.
    EXPECT_EQ(rels_source("xl/drawings/_rels/drawing1.xml.rels"), "xl/drawings/drawing1.xml");
    EXPECT_EQ(rels_source("_rels/.rels"), "");
    EXPECT_EQ(rels_source("xl/drawing1.xml.rels"), std::nullopt);
}

TEST(pixels_at, rounds_each_side_up) {
    // 8 x 6 cm at 220 ppi: 692.9 x 519.7 pixels.
    const ShownPixels pixels = pixels_at({8 * CM, 6 * CM}, 220);
    EXPECT_EQ(pixels.width, 693);
    EXPECT_EQ(pixels.height, 520);
    // The edges of rounding up: exactly one inch at 96 ppi stays 96 and does not become 97, while
    // a single EMU still gives one pixel, not zero.
    EXPECT_EQ(pixels_at({EMU_PER_INCH, 1}, 96).width, 96);
    EXPECT_EQ(pixels_at({EMU_PER_INCH, 1}, 96).height, 1);
    EXPECT_EQ(centimetres(8 * CM), "8.0");
    // 1152000 / 360000 EMU per centimetre is 3.2; a whole number keeps its decimal, as in 8.0.
    EXPECT_EQ(centimetres(1152000), "3.2");
}

}  // namespace
}  // namespace travik

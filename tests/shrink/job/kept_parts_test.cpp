// The parts of the input kept as it is extracted: the shown-size scan on them finds what it finds
// on the extracted folders, whatever fits in memory, and a copy counts only once its member is
// out and tested.
#include "shrink/job/kept_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shrink/archive/read.h"
#include "shrink/platform.h"
#include "shrink/shown/shown.h"
#include "tests/support/fixtures.h"
#include "tests/support/shown_parts.h"

namespace travik {
namespace {

using namespace travik::testing;

constexpr std::int64_t CM = EMU_PER_CM;

// A sheet whose drawing shows a picture over cells and a chart; a header picture in VML; a
// second drawing that declares a DTD (refused wherever its bytes come from).
std::vector<Member> shown_book() {
    // relate() returns the id that the XML must quote, so it has to run before the text that uses
    // the id is built. The book refers to four pictures: photo, chart, header and hostile.
    BookParts book;
    const std::string sheet = book.add_sheet(R"(<cols><col min="1" max="3" width="30"/></cols>)");
    const std::string drawing = "xl/drawings/drawing1.xml";
    book.relate(sheet, "drawing", drawing);
    // The chart's picture is two steps away from the sheet's drawing: the drawing's frame names
    // chart1.xml, and the relation of chart1.xml names chart.png.
    const std::string chart = "xl/charts/chart1.xml";
    const std::string chart_id = book.relate(drawing, "chart", chart);
    const std::string photo = book.relate(drawing, "image", "xl/media/photo.png");
    book.add_part(drawing,
                  drawing_xml(two_cell_anchor(0, 0, 2, 10, picture_xml(photo, 1, 1)) +
                              absolute_anchor(9 * CM, 6 * CM, chart_frame_xml(chart_id, 9 * CM, 6 * CM))),
                  DRAWING_CONTENT);
    book.add_part(chart, chart_xml(book.relate(chart, "image", "xl/media/chart.png")), CHART_CONTENT);
    const std::string vml = "xl/drawings/vmlDrawing1.vml";
    book.relate(sheet, "vmlDrawing", vml);
    book.add_part(vml, vml_xml(book.relate(vml, "image", "xl/media/header.png"), "120pt", "60pt"));
    // Apart from the DTD in front, this drawing is built with the same helpers as the first one,
    // so the DTD is what makes its picture unreadable.
    const std::string hostile = "xl/drawings/drawing2.xml";
    const std::string other = book.add_sheet();
    book.relate(other, "drawing", hostile);
    const std::string id = book.relate(hostile, "image", "xl/media/hostile.png");
    book.add_part(hostile,
                  "<!DOCTYPE x [<!ENTITY e \"e\">]>" +
                      drawing_xml(absolute_anchor(CM, CM, picture_xml(id, CM, CM))),
                  DRAWING_CONTENT);
    return book.members();
}

// Runs a real extraction with kept listening to it. planned() receives the list of members, keep()
// answers where the copy of a member goes, or null for no copy, and extracted() confirms a member.
// The position passed to the last two is an index into the planned list. The lambdas hold kept by
// reference, so it must live until the extraction returns.
void extract_keeping(const fs::path& archive, const fs::path& into, KeptParts& kept) {
    ExtractionWatch watch;
    watch.planned = [&](const fs::path&, const std::vector<PlacedMember>& members) {
        kept.planned(members);
    };
    watch.extracted = [&](std::size_t position) { kept.extracted(position); };
    watch.keep = [&](std::size_t position) { return kept.keep(position); };
    const TestedExtraction out = test_and_extract_excel(ZipReader(archive), into, watch);
    // A fatal check inside a helper returns from the helper only; the calling test is marked as
    // failed but runs on.
    ASSERT_FALSE(out.damaged);
}

// One extraction per case feeds both scans: the folder it wrote and the part list that kept made
// along the way. The limits may change where the bytes are read from, but not what is found.
TEST(KeptParts, the_scan_finds_the_same_sizes_whatever_fits_in_memory) {
    ScratchDir dir;
    write_zip(dir / "book.xlsx", shown_book());
    struct Case {
        const char* name;
        std::size_t part_limit;
        std::size_t total_limit;
    };
    // The 600 bars single parts by their size, while the 2000 caps the sum of all copies. With
    // both at zero, each part has to be read from its file.
    const Case cases[] = {
        {"everything kept", KeptParts::PART_LIMIT, KeptParts::TOTAL_LIMIT},
        {"only the small parts", 600, KeptParts::TOTAL_LIMIT},
        {"the total runs out part way", KeptParts::PART_LIMIT, 2000},
        {"nothing kept", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder of its own, so files left by an earlier case cannot stand in for
        // missing ones.
        const fs::path root = dir / c.name;
        KeptParts kept(c.part_limit, c.total_limit);
        extract_keeping(dir / "book.xlsx", root, kept);
        EXPECT_LE(kept.kept_bytes(), c.total_limit);

        const PartList parts = kept.parts();
        std::size_t in_memory = 0;
        for (const auto& [key, part] : parts) {
            // Null bytes are no failure: the part is then known by its file alone. A copy that is
            // there must belong to a part that the scan reads, and must equal the file on disk
            // byte for byte.
            if (part.bytes != nullptr) {
                ++in_memory;
                EXPECT_TRUE(scan_reads(key)) << key;
                EXPECT_LE(part.bytes->size(), c.part_limit);
                EXPECT_EQ(*part.bytes, read_bytes(fs::path(part.file))) << key;
            }
        }
        // Only the two extremes have a count to check; how many parts fit in between depends on
        // the sizes of the generated XML.
        if (c.part_limit == 0) {
            EXPECT_EQ(in_memory, 0u);
        } else if (c.total_limit == KeptParts::TOTAL_LIMIT && c.part_limit == KeptParts::PART_LIMIT) {
            EXPECT_GE(in_memory, 9u);  // content types, rels, drawings, chart, VML, sheets
        }

        const ShownScan on_disk = find_shown_sizes(root);
        const ShownScan in_parts = find_shown_sizes(parts);
        ASSERT_TRUE(on_disk.failure.empty());
        ASSERT_EQ(in_parts.failure, on_disk.failure);
        // The count is checked separately because the loop below walks the results from disk and
        // would not notice an extra picture in the other scan.
        ASSERT_EQ(in_parts.pictures.size(), 4u);
        for (const auto& [picture, shown] : on_disk.pictures) {
            const PictureShown found = in_parts.find(picture);
            EXPECT_EQ(found.status, shown.status) << picture;
            EXPECT_EQ(found.extent.width, shown.extent.width) << picture;
            EXPECT_EQ(found.extent.height, shown.extent.height) << picture;
        }
        // Agreement alone would also hold if both scans were wrong in the same way, so two
        // pictures are tied to a fixed status.
        EXPECT_EQ(in_parts.find("xl/media/hostile.png").status, ShownStatus::unreadable);
        EXPECT_EQ(in_parts.find("xl/media/chart.png").status, ShownStatus::shown);
    }
}

// No archive is opened: the test itself makes the calls of an extraction, in the order planned,
// keep, extracted.
TEST(KeptParts, keeps_the_first_of_names_differing_in_case_and_only_tested_copies) {
    const fs::path root = fs::path("/work") / "book";
    std::vector<PlacedMember> members(4);
    members[0] = {0, "xl/drawings/", root / "xl" / "drawings", true, "xl/drawings"};
    members[1] = {1, "xl/drawings/D.xml", root / "xl" / "drawings" / "D.xml", false,
                  "xl/drawings/D.xml"};
    members[2] = {2, "xl/drawings/d.xml", root / "xl" / "drawings" / "d.xml", false,
                  "xl/drawings/d.xml"};
    members[3] = {3, "xl/charts/chart1.xml", root / "xl" / "charts" / "chart1.xml", false,
                  "xl/charts/chart1.xml"};
    KeptParts kept;
    kept.planned(members);
    EXPECT_EQ(kept.keep(0), nullptr);  // a folder
    // Each text is five bytes long and carries its position, so the checks below can tell whose
    // copy was chosen.
    for (std::size_t i = 1; i < 4; ++i) {
        KeptBytes* bytes = kept.keep(i);
        ASSERT_NE(bytes, nullptr);
        bytes->bytes = "<x" + std::to_string(i) + "/>";
    }
    kept.extracted(1);
    kept.extracted(2);  // chart1.xml never passes the test
    const PartList parts = kept.parts();
    // Three files make two parts: the keys are in lower case, so D.xml and d.xml share one, and
    // the folder has none.
    ASSERT_EQ(parts.size(), 2u);
    const PartSource& drawing = parts.at("xl/drawings/d.xml");
    EXPECT_EQ(drawing.file, members[1].target.native());
    ASSERT_NE(drawing.bytes, nullptr);
    EXPECT_EQ(*drawing.bytes, "<x1/>");
    // The chart was given a buffer, but extracted(3) was never called, so the part stays listed
    // with its file and without bytes.
    EXPECT_EQ(parts.at("xl/charts/chart1.xml").bytes, nullptr);
    // Two confirmed copies of five bytes: d.xml counts although D.xml took the key, and the
    // unconfirmed chart does not.
    EXPECT_EQ(kept.kept_bytes(), 10u);
}

}  // namespace
}  // namespace travik

// Workbooks that show pictures in drawings, charts and VML drawings, put together part by part
// for the tests, the benchmark and the fuzz seeds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shrink/shown/package.h"
#include "tests/support/fixtures.h"

namespace travik::testing {

// The content types of the parts the builder adds overrides for.
inline constexpr std::string_view DRAWING_CONTENT = DRAWING_TYPE;
inline constexpr std::string_view CHART_CONTENT = CHART_TYPE;
inline constexpr std::string_view CHART_DRAWING_CONTENT = CHART_DRAWING_TYPE;

class BookParts {
  public:
    // A worksheet; head is what goes before <sheetData> (<sheetFormatPr>, <cols>), rows what
    // goes inside it, tail what follows it. Returns its part name ("xl/worksheets/sheet1.xml").
    std::string add_sheet(std::string head = "", std::string rows = "", std::string tail = "");
    // A part of the package with its content type (empty: by its extension's default).
    void add_part(std::string name, std::string data, std::string_view content_type = "");
    // A relationship from source to target of type (the last word of the officeDocument
    // relationship type: "image", "drawing", "chart", ...). Returns its id.
    std::string relate(const std::string& source, std::string_view type, std::string target);
    // The whole workbook: content types, workbook, sheets, parts and relationship parts.
    std::vector<Member> members() const;

  private:
    struct Rel {
        std::string id, type, target;
    };
    std::vector<std::pair<std::string, std::string>> sheets_;  // name, XML
    std::vector<std::pair<std::string, std::string>> parts_;   // name, data
    std::map<std::string, std::string> overrides_;
    std::map<std::string, std::vector<Rel>> rels_;
};

// A drawing part around anchors.
std::string drawing_xml(std::string_view anchors);
// A picture of relationship id, its a:xfrm extent cx x cy (EMU), with extra inside the
// blipFill after the blip (a:srcRect, a:stretch or a:tile; a stretch when empty).
std::string picture_xml(std::string_view id, std::int64_t cx, std::int64_t cy,
                        std::string_view fill = "");
std::string two_cell_anchor(int from_col, int from_row, int to_col, int to_row,
                            std::string_view body, std::int64_t from_col_off = 0,
                            std::int64_t to_col_off = 0);
std::string one_cell_anchor(int col, int row, std::int64_t cx, std::int64_t cy,
                            std::string_view body);
std::string absolute_anchor(std::int64_t cx, std::int64_t cy, std::string_view body);
// A group of extent cx x cy whose children are laid out in ch_cx x ch_cy.
std::string group_xml(std::int64_t cx, std::int64_t cy, std::int64_t ch_cx, std::int64_t ch_cy,
                      std::string_view children);
// A rectangle filled with the picture id.
std::string filled_shape_xml(std::string_view id, std::int64_t cx, std::int64_t cy,
                             std::string_view fill = "");
// A graphic frame showing the chart of relationship id.
std::string chart_frame_xml(std::string_view id, std::int64_t cx, std::int64_t cy);
// A chart part whose plot area is filled with the picture id.
std::string chart_xml(std::string_view picture_id, std::string_view fill = "");
// A VML drawing with one shape of style width x height ("120pt") showing picture id.
std::string vml_xml(std::string_view id, std::string_view width, std::string_view height,
                    std::string_view element = "v:imagedata");

}  // namespace travik::testing

/*
 * Builds the parts of a spreadsheet package in memory, with pictures reached through drawings,
 * groups, shape fills, charts or VML. BookParts collects sheets, other parts and relations, and
 * members turns them into a list that write_zip can store. The free functions return XML fragments
 * that nest: a picture, shape, chart frame or group goes into an anchor, and anchors go into
 * drawing_xml, whose result is added as a part. An id returned by relate links a fragment to its
 * target and holds only within the source part it was made for. Text is inserted without escaping,
 * so callers pass what is already valid XML.
 */
#include "tests/support/shown_parts.h"

namespace travik::testing {

namespace {

constexpr std::string_view XML_HEAD = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view REL_TYPE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Relations live in a _rels folder beside their source: xl/drawings/drawing1.xml gives
// xl/drawings/_rels/drawing1.xml.rels, and a name without a folder gives _rels/name.rels.
std::string rels_name(const std::string& source) {
    const std::size_t slash = source.rfind('/');
    if (slash == std::string::npos) {
        return "_rels/" + source + ".rels";
    }
    return source.substr(0, slash) + "/_rels/" + source.substr(slash + 1) + ".rels";
}

// The target as the source part sees it: relative to its folder.
std::string relative_target(const std::string& source, const std::string& target) {
    // From xl/worksheets/sheet1.xml, the target xl/drawings/drawing1.xml becomes
    // ../drawings/drawing1.xml. generic_string keeps forward slashes on Windows too, as part names
    // need them.
    return fs::path(target).lexically_relative(fs::path(source).parent_path()).generic_string();
}

// One corner of an anchor. Columns and rows count from zero, so col 2 and row 5 mean cell C6;
// col_off shifts the corner to the right within the column, and the row offset is fixed at zero.
std::string marker(std::string_view tag, int col, std::int64_t col_off, int row) {
    return "<xdr:" + std::string(tag) + "><xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>" +
           std::to_string(col_off) + "</xdr:colOff><xdr:row>" + std::to_string(row) +
           "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:" + std::string(tag) + ">";
}

// Sizes are in EMU, 914400 to the inch, so 9525 stands for one pixel at 96 dpi. The tag varies
// because the same attributes occur in both the xdr and the a namespace.
std::string ext(std::string_view tag, std::int64_t cx, std::int64_t cy) {
    return "<" + std::string(tag) + " cx=\"" + std::to_string(cx) + "\" cy=\"" +
           std::to_string(cy) + "\"/>";
}

}  // namespace

std::string BookParts::add_sheet(std::string head, std::string rows, std::string tail) {
    // The number is taken before the sheet is stored, so the first is sheet1.xml. members derives
    // the same numbers from the position in sheets_, so the order must not change afterwards.
    const std::string name = "xl/worksheets/sheet" + std::to_string(sheets_.size() + 1) + ".xml";
    // The worksheet element is left open on purpose: members still has to append the drawing
    // reference before closing it. Whatever tail holds therefore comes ahead of that reference.
    sheets_.emplace_back(
        name, std::string(XML_HEAD) +
                  R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
                  head + "<sheetData>" + rows + "</sheetData>" + tail);
    return name;
}

void BookParts::add_part(std::string name, std::string data, std::string_view content_type) {
    // Without a type the part relies on the defaults by extension that members writes: rels, xml,
    // png, jpeg and vml. Another extension, or an xml part with a specific meaning, needs its type
    // given.
    if (!content_type.empty()) {
        // Override names start with a slash while member names do not. This must run before name
        // is moved away below.
        overrides_["/" + name] = std::string(content_type);
    }
    parts_.emplace_back(std::move(name), std::move(data));
}

std::string BookParts::relate(const std::string& source, std::string_view type,
                              std::string target) {
    // The first relation of a source creates its list. Ids count per source, so a sheet and a
    // drawing can each have an rId1 that leads to different targets.
    std::vector<Rel>& list = rels_[source];
    std::string id = "rId" + std::to_string(list.size() + 1);
    // The type is only the last word of the relation's address, such as drawing, and the target is
    // the full name within the package. members adds the common prefix and makes the target
    // relative.
    list.push_back({id, std::string(type), std::move(target)});
    return id;
}

std::vector<Member> BookParts::members() const {
    std::string types = std::string(XML_HEAD) +
                        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="vml" ContentType="application/vnd.openxmlformats-officedocument.vmlDrawing"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
    std::string workbook = std::string(XML_HEAD) +
                           R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
    std::string workbook_rels = std::string(XML_HEAD) +
                                R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    // Position i gives sheet number i + 1 in all three texts. The id, rIdS1 for the first sheet,
    // must be the same in the workbook and its relations, or the sheet cannot be found.
    for (std::size_t i = 0; i < sheets_.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        types += R"(<Override PartName="/)" + sheets_[i].first +
                 R"(" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
        workbook += R"(<sheet name="Sheet)" + n + R"(" sheetId=")" + n + R"(" r:id="rIdS)" + n + "\"/>";
        workbook_rels += R"(<Relationship Id="rIdS)" + n + "\" Type=\"" + std::string(REL_TYPE) +
                         R"(worksheet" Target="worksheets/sheet)" + n + R"(.xml"/>)";
    }
    // These names already carry their leading slash from add_part, unlike the sheet names above.
    for (const auto& [name, type] : overrides_) {
        types += R"(<Override PartName=")" + name + R"(" ContentType=")" + type + R"("/>)";
    }
    std::vector<Member> out = {
        {"[Content_Types].xml", types + "</Types>"},
        {"_rels/.rels",
         std::string(XML_HEAD) +
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml", workbook + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", workbook_rels + "</Relationships>"},
    };
    for (const auto& [name, xml] : sheets_) {
        // Office and LibreOffice load a sheet's drawing only where the sheet names it.
        std::string closing;
        // A lookup with find, as this method is const and a sheet without relations has no list;
        // such a sheet is simply closed.
        if (const auto found = rels_.find(name); found != rels_.end()) {
            for (const Rel& rel : found->second) {
                // Other relation types get no element here, so a sheet that needs one named has to
                // bring it in its head or tail.
                if (rel.type == "drawing") {
                    closing += R"(<drawing r:id=")" + rel.id + R"("/>)";
                }
            }
        }
        out.emplace_back(name, xml + closing + "</worksheet>");
    }
    for (const auto& [name, data] : parts_) {
        out.emplace_back(name, data);
    }
    // Comes last, with one relations member for each source that relate was called for. The source
    // should not be xl/workbook.xml: its relations would take the name of the member built above,
    // and write_zip would let them replace the links to the sheets.
    for (const auto& [source, list] : rels_) {
        std::string xml = std::string(XML_HEAD) +
                          R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
        for (const Rel& rel : list) {
            xml += R"(<Relationship Id=")" + rel.id + "\" Type=\"" + std::string(REL_TYPE) +
                   rel.type + R"(" Target=")" + relative_target(source, rel.target) + R"("/>)";
        }
        out.emplace_back(rels_name(source), xml + "</Relationships>");
    }
    return out;
}

// The prefixes xdr, a, r, c and mc are declared on this root, so the fragments from the functions
// below are valid only inside it.
std::string drawing_xml(std::string_view anchors) {
    return std::string(XML_HEAD) +
           R"(<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">)" +
           std::string(anchors) + "</xdr:wsDr>";
}

std::string picture_xml(std::string_view id, std::int64_t cx, std::int64_t cy,
                        std::string_view fill) {
    // fill takes the place of the default stretch right after the blip, which lets a caller supply
    // a crop or a tiling. An empty fill stretches the whole picture over the shape. id must come
    // from the relations of the drawing that holds the picture.
    return R"(<xdr:pic><xdr:nvPicPr><xdr:cNvPr id="2" name="Picture 1"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=")" +
           std::string(id) + R"("/>)" +
           (fill.empty() ? std::string("<a:stretch><a:fillRect/></a:stretch>") : std::string(fill)) +
           R"(</xdr:blipFill><xdr:spPr><a:xfrm><a:off x="0" y="0"/>)" + ext("a:ext", cx, cy) +
           R"(</a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic>)";
}

std::string two_cell_anchor(int from_col, int from_row, int to_col, int to_row,
                            std::string_view body, std::int64_t from_col_off,
                            std::int64_t to_col_off) {
    // No size is written for the anchor itself: it follows from the column widths and row heights
    // between the corners. From column 1 to column 4 without offsets it spans columns 1, 2 and 3.
    return "<xdr:twoCellAnchor>" + marker("from", from_col, from_col_off, from_row) +
           marker("to", to_col, to_col_off, to_row) + std::string(body) +
           "<xdr:clientData/></xdr:twoCellAnchor>";
}

std::string one_cell_anchor(int col, int row, std::int64_t cx, std::int64_t cy,
                            std::string_view body) {
    // Only the top left corner is tied to a cell; cx and cy give the size, whatever the widths of
    // the columns.
    return "<xdr:oneCellAnchor>" + marker("from", col, 0, row) + ext("xdr:ext", cx, cy) +
           std::string(body) + "<xdr:clientData/></xdr:oneCellAnchor>";
}

std::string absolute_anchor(std::int64_t cx, std::int64_t cy, std::string_view body) {
    // Depends on no cell at all: the position is fixed at the sheet's origin and the size is given
    // outright.
    return R"(<xdr:absoluteAnchor><xdr:pos x="0" y="0"/>)" + ext("xdr:ext", cx, cy) +
           std::string(body) + "<xdr:clientData/></xdr:absoluteAnchor>";
}

std::string group_xml(std::int64_t cx, std::int64_t cy, std::int64_t ch_cx, std::int64_t ch_cy,
                      std::string_view children) {
    // Children are measured in the group's own units, ch_cx by ch_cy, and scaled to cx by cy. With
    // cx 2000000 and ch_cx 1000000, a child 300000 wide is shown 600000 wide. Groups can be
    // nested, and then the scales multiply.
    return R"(<xdr:grpSp><xdr:nvGrpSpPr><xdr:cNvPr id="9" name="Group"/><xdr:cNvGrpSpPr/></xdr:nvGrpSpPr><xdr:grpSpPr><a:xfrm><a:off x="0" y="0"/>)" +
           ext("a:ext", cx, cy) + R"(<a:chOff x="0" y="0"/>)" + ext("a:chExt", ch_cx, ch_cy) +
           "</a:xfrm></xdr:grpSpPr>" + std::string(children) + "</xdr:grpSp>";
}

std::string filled_shape_xml(std::string_view id, std::int64_t cx, std::int64_t cy,
                             std::string_view fill) {
    // The picture is the fill of a rectangle rather than a picture object, so its blip sits in an
    // a:blipFill within the shape properties, not in an xdr:blipFill.
    return R"(<xdr:sp><xdr:nvSpPr><xdr:cNvPr id="3" name="Rectangle"/><xdr:cNvSpPr/></xdr:nvSpPr><xdr:spPr><a:xfrm><a:off x="0" y="0"/>)" +
           ext("a:ext", cx, cy) + R"(</a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:blipFill><a:blip r:embed=")" +
           std::string(id) + R"("/>)" +
           (fill.empty() ? std::string("<a:stretch><a:fillRect/></a:stretch>") : std::string(fill)) +
           "</a:blipFill></xdr:spPr></xdr:sp>";
}

std::string chart_frame_xml(std::string_view id, std::int64_t cx, std::int64_t cy) {
    // id leads from the drawing to the chart part, not to a picture. A picture inside the chart is
    // reached through the chart's own relations, which makes two steps from the drawing.
    return R"(<xdr:graphicFrame macro=""><xdr:nvGraphicFramePr><xdr:cNvPr id="4" name="Chart"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm><a:off x="0" y="0"/>)" +
           ext("a:ext", cx, cy) +
           R"(</xdr:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart r:id=")" +
           std::string(id) + R"("/></a:graphicData></a:graphic></xdr:graphicFrame>)";
}

std::string chart_xml(std::string_view picture_id, std::string_view fill) {
    // The picture fills the plot area. No size is stored in the chart, so the displayed size has
    // to come from the frame or anchor that shows it. picture_id belongs to the relations of the
    // chart part.
    return std::string(XML_HEAD) +
           R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><c:chart><c:plotArea><c:layout/><c:spPr><a:blipFill><a:blip r:embed=")" +
           std::string(picture_id) + R"("/>)" +
           (fill.empty() ? std::string("<a:stretch><a:fillRect/></a:stretch>") : std::string(fill)) +
           "</a:blipFill></c:spPr></c:plotArea></c:chart></c:chartSpace>";
}

std::string vml_xml(std::string_view id, std::string_view width, std::string_view height,
                    std::string_view element) {
    // width and height go into a CSS style, so they are text with a unit, such as 120pt. element
    // is a bare tag name such as v:imagedata, because the bracket before it and the attributes
    // after it are added here. The picture is named by o:relid, which refers to the relations of
    // the VML part.
    return R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" xmlns:x="urn:schemas-microsoft-com:office:excel"><o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="1"/></o:shapelayout><v:shapetype id="_x0000_t75" coordsize="21600,21600" o:spt="75" o:preferrelative="t" path="m@4@5l@4@11@9@11@9@5xe" filled="f" stroked="f"><v:stroke joinstyle="miter"/><v:path o:extrusionok="f" gradientshapeok="t" o:connecttype="rect"/><o:lock v:ext="edit" aspectratio="t"/></v:shapetype><v:shape id="LH" o:spid="_x0000_s1025" type="#_x0000_t75" style='position:absolute;margin-left:0;margin-top:0;width:)" +
           std::string(width) + ";height:" + std::string(height) + R"(;z-index:1'><)" +
           std::string(element) + R"( o:relid=")" + std::string(id) +
           R"(" o:title="logo" type="frame"/><o:lock v:ext="edit" rotation="t"/></v:shape></xml>)";
}

}  // namespace travik::testing

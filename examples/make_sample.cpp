// Writes examples/sample.xlsx: a sheet of survey data with six pictures drawn beside it (JPEG,
// PNG, TIFF, WebP). Five are larger than 1600x1200, among them a PNG with a transparent
// background and a JPEG-compressed TIFF that the job's LZW re-encoding cannot make smaller; one
// is already small.
//
//   make_sample [OUTPUT]        (default: sample.xlsx in the current folder)
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>
#include <vips/vips8>

namespace {

using vips::VImage;

// One picture of the sample, already encoded. Its position in the list sets its number, its
// relationship id and its place on the sheet.
struct Picture {
    std::string file;  // name under xl/media
    std::string description;
    std::string data;
    // Size in pixels, from which drawing_xml works out the proportions; it must match the encoded
    // image.
    int width;
    int height;
};

// The suffix selects the format and carries the encoder's options in brackets. libvips allocates
// the buffer and leaves it to the caller, so it is copied and then released with g_free.
std::string encode(const VImage& image, const char* suffix) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string out(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return out;
}

// The cast clips to 0..255, so the sums below may overshoot. Setting the interpretation changes
// only the label, not the pixels; it tells the encoders that the bands are red, green and blue.
VImage srgb(const VImage& image) {
    return image.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A landscape-like photograph: sky over ground, hills from coarse noise, grain from fine noise.
// Seeded, so the sample is the same on every run.
VImage photo(int width, int height, int seed) {
    // Each pixel of this image holds its own column and row. Divided by the size, they run from 0
    // to just under 1, which makes the scene independent of the resolution.
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy[0] / static_cast<double>(width);
    const VImage y = xy[1] / static_cast<double>(height);
    // The cells grow with the picture, 1000 pixels at a width of 4000, so about four hills span
    // any size. The fixed 24-pixel cells below give finer detail.
    const VImage hills = VImage::perlin(
        width, height, VImage::option()->set("cell_size", width / 4)->set("seed", seed));
    const VImage detail = VImage::perlin(
        width, height, VImage::option()->set("cell_size", 24)->set("seed", seed + 1));
    const VImage grain = VImage::gaussnoise(
        width, height, VImage::option()->set("sigma", 6.0)->set("seed", seed + 2));
    // y grows downwards, so a positive value lies below the horizon, at about 0.55 of the height.
    // With y = 0.5 and hills = 0.5 the result is 0.5 + 0.075 - 0.55 = 0.025: ground. With hills =
    // 0 it is -0.05: sky.
    const VImage horizon = y + hills * 0.15 - 0.55;
    // libvips comparisons give 255 for true, hence the division that makes a mask usable as a
    // factor.
    const VImage ground = (horizon > 0.0) / 255.0;  // 0 or 1
    // The noise has a default mean of 128; subtracting it centres the grain on 0, so that it
    // roughens the ground without brightening it.
    const VImage texture = detail * 25.0 + (grain - 128.0);
    // In each band the mask picks the ground colour or the sky colour. Without detail, the sky
    // goes from 120, 170, 235 at the top to 195, 205, 235 at half height, paler towards the
    // horizon.
    const VImage r =
        ground * (70.0 + x * 60.0 + texture) + (1.0 - ground) * (120.0 + y * 150.0 + detail * 6.0);
    const VImage g =
        ground * (110.0 + y * 50.0 + texture) + (1.0 - ground) * (170.0 + y * 70.0 + detail * 6.0);
    const VImage b = ground * (50.0 + texture * 0.6) + (1.0 - ground) * (235.0 + detail * 8.0);
    return srgb(r.bandjoin(g).bandjoin(b));
}

// A chart-like drawing on a transparent background: soft bars, a ring and anti-aliased edges.
VImage transparent_drawing(int width, int height) {
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy[0] / static_cast<double>(width);
    const VImage y = xy[1] / static_cast<double>(height);
    const VImage dx = x - 0.7;
    // Scaled by height / width so that both distances are in units of the width; otherwise the
    // ring would be an ellipse on a picture that is not square.
    const VImage dy = (y - 0.45) * (static_cast<double>(height) / width);
    const VImage radius = (dx * dx + dy * dy).pow(0.5);
    // True for radii between 0.14 and 0.22 of the width: 336 to 528 pixels at a width of 2400.
    const VImage ring = ((radius - 0.18).abs() < 0.04) / 255.0;
    const VImage column = (x * 10.0).floor();
    // The remainder gives uneven but repeatable bar heights: columns 0 to 4 yield 0, 37, 24, 11
    // and 48, so the tops lie at 0.9, 0.4375, 0.6, 0.7625 and 0.3 of the height. A smaller value
    // is a taller bar.
    const VImage bar_top = 0.9 - ((column * 37.0) % 50.0) / 80.0;
    // Bars stand in the left half only and reach down to the bottom edge. The last condition
    // leaves the right 30% of each column empty as a gap.
    const VImage bar = ((x < 0.5) & (y > bar_top) & ((x * 10.0 - column) < 0.7)) / 255.0;
    // Comparing the sum with 0 keeps the mask at 0 or 1 even where shapes meet. The blur then
    // gives the edges values in between, which become partial transparency.
    const VImage shape = (((ring + bar) > 0.0) / 255.0).gaussblur(1.2);
    const VImage r = 30.0 + bar * 40.0 + ring * 200.0 + x * 20.0;
    const VImage g = 90.0 + bar * 110.0 + ring * 60.0;
    const VImage b = 200.0 - ring * 150.0 + y * 30.0;
    // The fourth band is the alpha channel: 0 outside the shapes, where the colours computed above
    // do not show, and 255 well inside them.
    return srgb(r.bandjoin(g).bandjoin(b).bandjoin(shape * 255.0));
}

// A small screenshot-like picture: flat panels, text-like rows of dashes.
VImage screenshot(int width, int height) {
    // Coordinates stay in pixels here, so the panel, rows and dashes keep their size whatever the
    // picture's size.
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy[0];
    const VImage y = xy[1];
    const VImage panel = (x > 160.0) / 255.0;
    // Rows repeat every 18 pixels and are 9 high; dashes repeat every 53 pixels and are 41 wide.
    // Nothing is drawn in the first 41 rows, which keeps the text clear of the strip at the top.
    const VImage text = (((y % 18.0) < 9.0) & ((x % 53.0) < 41.0) & (y > 40.0)) / 255.0;
    // The last comparison is not divided by 255, so the top 32 rows become 255 * 0.5 = 127.5
    // darker. Elsewhere the panel is 245 - 10 = 235, and text on it 65.
    const VImage grey = 245.0 - panel * 10.0 - text * 170.0 - (y < 32.0) * 0.5;
    return srgb(grey.bandjoin(grey).bandjoin(grey + (1.0 - panel) * 8.0));
}

// Each size appears twice, in the drawing call and in the record, and both must change together.
// The file's extension must have a Default entry in CONTENT_TYPES; the encoder's suffix is
// separate, so ".jpg" may fill a ".jpeg" file.
std::vector<Picture> pictures() {
    std::vector<Picture> out;
    const VImage harbour = photo(4000, 3000, 11);
    out.push_back(
        {"image1.jpeg", "Harbour, north side", encode(harbour, ".jpg[Q=88]"), 4000, 3000});
    const VImage tower = photo(2448, 3264, 23);
    out.push_back({"image2.jpeg", "Tower, portrait", encode(tower, ".jpg[Q=88]"), 2448, 3264});
    const VImage chart = transparent_drawing(2400, 1600);
    out.push_back({"image3.png", "Chart with a transparent background",
                   encode(chart, ".png[compression=6]"), 2400, 1600});
    const VImage panel = screenshot(640, 400);
    out.push_back({"image4.png", "Small screenshot", encode(panel, ".png"), 640, 400});
    const VImage field = photo(2000, 1500, 37);
    out.push_back(
        {"image5.tiff", "Field scan", encode(field, ".tif[compression=jpeg,Q=85]"), 2000, 1500});
    const VImage pier = photo(1920, 1280, 41);
    out.push_back({"image10.webp", "Pier at dusk", encode(pier, ".webp[Q=85]"), 1920, 1280});
    return out;
}

// One data row of the sheet. The date is plain text and is written as a string cell, not as a
// spreadsheet date.
struct Row {
    const char* site;
    const char* date;
    const char* inspector;
    double area;
    double cost;
    const char* notes;
};

// Some notes hold &, < or quotes and some text is not ASCII, so the rows depend on xml_escape and
// on the UTF-8 declared in the XML header.
constexpr Row ROWS[] = {
    {"Harbour north", "2024-03-04", "A. Lindqvist", 1250.5, 18400, "Crane rails checked"},
    {"Harbour south", "2024-03-04", "A. Lindqvist", 980, 12250.75, "Fender wear & tear"},
    {"Tower block A", "2024-03-05", "M. Okafor", 640.25, 9600, "Façade cracks <2 mm"},
    {"Tower block B", "2024-03-05", "M. Okafor", 655, 9100, "Roof drains clear"},
    {"Field east", "2024-03-06", "陈静", 3200, 4100.5, "排水良好"},
    {"Field west", "2024-03-06", "陈静", 2875.75, 3980, "Fence to repair"},
    {"Pier 1", "2024-03-07", "J. Moreau", 410, 15200, "Piles \"as built\""},
    {"Pier 2", "2024-03-07", "J. Moreau", 395.5, 14875.25, "Lighting replaced"},
    {"Warehouse 3", "2024-03-08", "林志明", 1820, 7300, "屋頂漏水，已修補"},
    {"Warehouse 4", "2024-03-08", "林志明", 1795.25, 7150, "No findings"},
    {"Yard gate", "2024-03-11", "A. Lindqvist", 120, 950.5, "Barrier motor noisy"},
    {"Office annex", "2024-03-11", "M. Okafor", 560, 6400, "Fire doors OK"},
};

// Working byte by byte is sound for UTF-8, as every byte of a multi-byte character is 0x80 or
// above and matches no case. Apostrophes pass unchanged, so attribute values must stand in double
// quotes.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Up to 15 significant digits without trailing zeros: 1250.5 stays "1250.5" and 18400 has no
// decimal point. The two decimals seen on the sheet come from the cell style.
std::string number_text(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// The text sits in the cell itself, so the package needs no shared strings part. The style is an
// index into cellXfs in STYLES; 0 is the default and is left out.
std::string text_cell(const std::string& ref, std::string_view text, int style = 0) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"" +
           (style != 0 ? " s=\"" + std::to_string(style) + "\"" : std::string()) + "><is><t>" +
           xml_escape(text) + "</t></is></c>";
}

// A cell without a type attribute is read as a number.
std::string number_cell(const std::string& ref, double value, int style = 0) {
    return "<c r=\"" + ref + "\"" +
           (style != 0 ? " s=\"" + std::to_string(style) + "\"" : std::string()) + "><v>" +
           number_text(value) + "</v></c>";
}

std::string sheet_xml() {
    std::string rows;
    const char* headers[] = {"No.",       "Site",       "Date", "Inspector",
                             "Area (m²)", "Cost (EUR)", "Notes"};
    rows += "<row r=\"1\">";
    // Gives A1 to G1. The bound must equal the number of headers, and adding to 'A' works only up
    // to column Z.
    for (int c = 0; c < 7; ++c) {
        rows += text_cell(std::string(1, static_cast<char>('A' + c)) + "1", headers[c], 1);
    }
    rows += "</row>";
    // r is the sheet row, starting below the header, so r - 1 numbers the sites from 1. After the
    // twelve sites it is 14, the row of the total.
    int r = 2;
    double total = 0;
    for (const Row& row : ROWS) {
        const std::string n = std::to_string(r);
        rows += "<row r=\"" + n + "\">" + number_cell("A" + n, r - 1) +
                text_cell("B" + n, row.site) + text_cell("C" + n, row.date) +
                text_cell("D" + n, row.inspector) + number_cell("E" + n, row.area, 2) +
                number_cell("F" + n, row.cost, 2) + text_cell("G" + n, row.notes) + "</row>";
        total += row.cost;
        ++r;
    }
    const std::string n = std::to_string(r);
    // The formula is SUM(F2:F13). The sum worked out here, 109307, is stored beside it as the
    // cached result, for readers that do not calculate.
    rows += "<row r=\"" + n + "\">" + text_cell("B" + n, "Total", 1) + "<c r=\"F" + n +
            "\" s=\"2\"><f>SUM(F2:F" + std::to_string(r - 1) + ")</f><v>" + number_text(total) +
            "</v></c></row>";
    // The dimension must end at the last row written, here G14. The drawing's rId1 is resolved
    // through SHEET_RELS.
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><dimension ref="A1:G)" +
           n +
           R"("/><cols><col min="1" max="1" width="6" customWidth="1"/><col min="2" max="4" width="16" customWidth="1"/><col min="5" max="6" width="12" customWidth="1"/><col min="7" max="7" width="26" customWidth="1"/></cols><sheetData>)" +
           rows + R"(</sheetData><drawing r:id="rId1"/></worksheet>)";
}

// Each picture is tied to one cell and has a fixed size, so column widths do not stretch it. Its
// rId is its position plus 1, the same count that drawing_rels uses; if the two differed, the
// wrong pictures would show.
std::string drawing_xml(const std::vector<Picture>& pictures) {
    std::string anchors;
    int row = 1;
    int id = 2;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Picture& p = pictures[i];
        // About 8 cm wide on the sheet, proportions kept (EMU: 360000 per cm).
        const long cx = 8 * 360000L;
        // A 4000x3000 picture gets 2880000 * 3000 / 4000 = 2160000, or 6 cm; the portrait of
        // 2448x3264 gets 3840000.
        const long cy =
            static_cast<long>(std::lround(static_cast<double>(cx) * p.height / p.width));
        const int col = i % 2 == 0 ? 8 : 13;
        anchors +=
            "<xdr:oneCellAnchor><xdr:from><xdr:col>" + std::to_string(col) +
            "</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>" + std::to_string(row) +
            "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx=\"" + std::to_string(cx) +
            "\" cy=\"" + std::to_string(cy) + "\"/><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"" +
            std::to_string(id) + "\" name=\"Picture " + std::to_string(i + 1) + "\" descr=\"" +
            xml_escape(p.description) +
            "\"/><xdr:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr>"
            "<xdr:blipFill><a:blip r:embed=\"rId" +
            std::to_string(i + 1) +
            "\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off "
            "x=\"0\" y=\"0\"/><a:ext cx=\"" +
            std::to_string(cx) + "\" cy=\"" + std::to_string(cy) +
            "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr>"
            "</xdr:pic><xdr:clientData/></xdr:oneCellAnchor>";
        ++id;
        // Pictures go in pairs, side by side; after the second the row moves down, giving 1, 17
        // and 33, which are sheet rows 2, 18 and 34.
        if (i % 2 == 1) {
            row += 16;
        }
    }
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
           anchors + "</xdr:wsDr>";
}

// Targets are relative to xl/drawings, so "../media/image1.jpeg" means xl/media/image1.jpeg.
std::string drawing_rels(const std::vector<Picture>& pictures) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        out +=
            "<Relationship Id=\"rId" + std::to_string(i + 1) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
            "Target=\"../media/" +
            pictures[i].file + "\"/>";
    }
    return out + "</Relationships>";
}

// Pictures and relationship parts get their type by extension, the other XML parts by an Override
// with their full name. A part renamed or added in write_workbook must be changed here too.
const char* CONTENT_TYPES = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="png" ContentType="image/png"/><Default Extension="tiff" ContentType="image/tiff"/><Default Extension="webp" ContentType="image/webp"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/drawings/drawing1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawing+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/><Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/></Types>)";

// Where a reader starts: these links lead from the package to the workbook and the two property
// parts.
const char* ROOT_RELS = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/></Relationships>)";

const char* CORE = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:title>Site survey, March 2024</dc:title><dc:creator>Travik sample</dc:creator><dcterms:created xsi:type="dcterms:W3CDTF">2024-03-12T09:00:00Z</dcterms:created></cp:coreProperties>)";

const char* APP = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>Travik sample generator</Application></Properties>)";

const char* WORKBOOK = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Survey" sheetId="1" r:id="rId1"/></sheets></workbook>)";

// rId1 is the id that WORKBOOK gives its sheet; the targets are relative to xl/.
const char* WORKBOOK_RELS = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";

const char* SHEET_RELS = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing" Target="../drawings/drawing1.xml"/></Relationships>)";

// Styles: 0 plain, 1 bold header, 2 numbers with two decimals.
const char* STYLES = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="#,##0.00"/></numFmts><fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)";

// Builds every part in memory, then writes the archive in one go. Throws std::runtime_error when
// the file cannot be created, filled or written.
void write_workbook(const std::string& path, const std::vector<Picture>& pictures) {
    struct Member {
        std::string name;
        std::string data;
        bool compress;
    };
    std::vector<Member> members = {
        {"[Content_Types].xml", CONTENT_TYPES, true},
        {"_rels/.rels", ROOT_RELS, true},
        {"docProps/core.xml", CORE, true},
        {"docProps/app.xml", APP, true},
        {"xl/workbook.xml", WORKBOOK, true},
        {"xl/_rels/workbook.xml.rels", WORKBOOK_RELS, true},
        {"xl/styles.xml", STYLES, true},
        {"xl/worksheets/sheet1.xml", sheet_xml(), true},
        {"xl/worksheets/_rels/sheet1.xml.rels", SHEET_RELS, true},
        {"xl/drawings/drawing1.xml", drawing_xml(pictures), true},
        {"xl/drawings/_rels/drawing1.xml.rels", drawing_rels(pictures), true},
    };
    // The name must agree with the target that drawing_rels writes.
    for (const Picture& p : pictures) {
        // Office stores already-compressed pictures without Deflate.
        members.push_back({"xl/media/" + p.file, p.data, p.file.ends_with(".tiff")});
    }

    int error = 0;
    // An existing file is replaced, not added to.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    // Years count from 1900 and months from 0, so this is 12 March 2024, 09:00 local time. A fixed
    // stamp keeps the run's own time out of the archive.
    std::tm when{};
    when.tm_year = 124;
    when.tm_mon = 2;
    when.tm_mday = 12;
    when.tm_hour = 9;
    const std::time_t stamp = std::mktime(&when);
    for (const Member& m : members) {
        // The source only points at the member's bytes, and the final 0 leaves them to the caller.
        // libzip reads them in zip_close, so members must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
        const zip_int64_t index = zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // The archive takes over the source only when adding succeeds; after a failure it is still
        // the caller's to free.
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error(std::string("cannot add ") + m.name + ": " +
                                     zip_strerror(archive));
        }
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, i, m.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
        zip_file_set_mtime(archive, i, stamp, 0);
    }
    // Compression and writing happen here, so a full disk shows up only now. The message is copied
    // before zip_discard, which frees the archive that owns it.
    if (zip_close(archive) != 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot write " + path + ": " + message);
    }
}

}  // namespace

// libvips must be started before the first image is made. Errors from the pictures or the archive
// end in one line on standard error and status 1.
int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        vips_error_exit("cannot start libvips");
    }
    const std::string output = argc > 1 ? argv[1] : "sample.xlsx";
    try {
        const std::vector<Picture> list = pictures();
        write_workbook(output, list);
        std::printf("%s: %zu pictures\n", output.c_str(), list.size());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_sample: %s\n", failure.what());
        return 1;
    }
    // By now the images are gone: they were local to pictures(), and the list held only encoded
    // bytes.
    vips_shutdown();
    return 0;
}

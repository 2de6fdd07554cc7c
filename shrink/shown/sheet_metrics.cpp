/*
 * Turns a worksheet's column widths and row heights into distances in EMU between cell markers.
 * SheetReader takes the elements as the XML reader meets them and puts defaults, column ranges and
 * row heights into a SheetMetrics. finish then sorts them and sums how far each set size lies from
 * the default, so span needs only a binary search and a prefix sum for each edge. The sums depend
 * on the defaults and on the order of the entries, so finish has to run after the last setter and
 * before span.
 */
#include "shrink/shown/sheet_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "shrink/shown/xml_reader.h"

namespace travik {

namespace {

constexpr double DIGIT_PIXELS = 7.0;
// 15 * 12700 = 190500 EMU, which is 20 pixels of 9525.
constexpr std::int64_t DEFAULT_ROW_EMU = 15 * EMU_PER_POINT;

// The whole text must be a number: "12px" leaves text behind and is refused, and empty text fails
// to parse, so both count as not given. The upper bound keeps later sums in range: 1e7 points are
// 1.27e11 EMU, and even a million such rows stay within 64 bits.
std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0 || value > 1e7) {
        return std::nullopt;
    }
    return value;
}

// As strict about leftover text as number, so "12.0" is refused; negative values pass, and
// read_row turns away row numbers below 1 itself.
std::optional<std::int64_t> whole(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool truthy(std::string_view text) {
    return text == "1" || text == "true";
}

// Rounded to the nearest EMU: 15.75 points give 200025.
std::int64_t points_emu(double points) {
    return static_cast<std::int64_t>(std::llround(points * static_cast<double>(EMU_PER_POINT)));
}

// Rows are judged by the format seen so far: read_row uses hidden_rows_ and default_row_ as
// read_format left them, which works because sheetFormatPr stands before the rows in a worksheet.
class SheetReader : public XmlHandler {
  public:
    SheetReader(SheetMetrics& metrics, std::int64_t rows) : metrics_(metrics), rows_(rows) {}
    void start(std::string_view name, const XmlAttributes& attributes) override {
        if (name == "s:row") {
            read_row(attributes);
        } else if (name == "s:col") {
            read_column(attributes);
        } else if (name == "s:sheetFormatPr") {
            read_format(attributes);
        }
    }
    void end(std::string_view name) override {
        // Nothing after the cells bears on their sizes.
        if (name == "s:sheetData") {
            stop = true;
        }
    }

  private:
    void read_format(const XmlAttributes& attributes) {
        // An explicit default width wins over baseColWidth; with neither, the 64 pixels set by the
        // constructor stay.
        if (const std::optional<double> width = number(attributes.get("defaultColWidth"))) {
            metrics_.set_default_column(column_width_emu(*width));
        } else if (const std::optional<double> base = number(attributes.get("baseColWidth"))) {
            // Digits plus 5 pixels of padding, rounded up to a multiple of 8 pixels.
            const double pixels = std::ceil((*base * DIGIT_PIXELS + 5.0) / 8.0) * 8.0;
            // A base of 8 digits gives 8 * 7 + 5 = 61 pixels, rounded up to 64.
            metrics_.set_default_column(static_cast<std::int64_t>(pixels) * EMU_PER_PIXEL);
        }
        // Kept in the reader as well as in the metrics: with zeroHeight the metrics' default
        // becomes 0, yet listed rows without a height still need this one.
        if (const std::optional<double> height = number(attributes.get("defaultRowHeight"))) {
            default_row_ = points_emu(*height);
        }
        hidden_rows_ = truthy(attributes.get("zeroHeight"));
        metrics_.set_default_row(hidden_rows_ ? 0 : default_row_);
    }
    void read_column(const XmlAttributes& attributes) {
        const std::optional<std::int64_t> first = whole(attributes.get("min"));
        const std::optional<std::int64_t> last = whole(attributes.get("max"));
        if (!first || !last) {
            throw XmlRefused{"a column range without its bounds"};
        }
        // A hidden column takes no room, whatever width is stored with it.
        std::int64_t emu = 0;
        if (!truthy(attributes.get("hidden"))) {
            const std::optional<double> width = number(attributes.get("width"));
            if (!width) {
                return;  // keeps the default width
            }
            emu = column_width_emu(*width);
        }
        // min and max count from 1 and include both ends, while the metrics count from 0: min 2
        // and max 4 become columns 1 to 3.
        metrics_.set_columns(*first - 1, *last - 1, emu);
    }
    void read_row(const XmlAttributes& attributes) {
        const std::string_view r = attributes.get("r");
        // A row without a number follows the one before it: after row 5 it is row 6, and at the
        // start it is row 1. The check below covers counted numbers too.
        const std::optional<std::int64_t> number_given = r.empty() ? ++last_row_ : whole(r);
        if (!number_given || *number_given < 1 || *number_given > SHEET_ROWS) {
            throw XmlRefused{"a row number out of range"};
        }
        last_row_ = *number_given;
        // The caller needs nothing below rows_, so the first row past it ends the reading without
        // being recorded.
        if (last_row_ > rows_) {
            stop = true;
            return;
        }
        // Hidden wins over a stored height. A row that matches none of the cases is not recorded
        // and takes the default in the sums.
        const std::optional<double> height = number(attributes.get("ht"));
        if (truthy(attributes.get("hidden"))) {
            metrics_.set_row(last_row_ - 1, 0);
        } else if (height) {
            metrics_.set_row(last_row_ - 1, points_emu(*height));
        } else if (hidden_rows_) {
            // A row listed without its own height is shown when the default hides rows.
            metrics_.set_row(last_row_ - 1, default_row_);
        }
    }

    SheetMetrics& metrics_;
    std::int64_t rows_;
    // Number of the last row met, counting from 1; 0 before the first.
    std::int64_t last_row_ = 0;
    std::int64_t default_row_ = DEFAULT_ROW_EMU;
    bool hidden_rows_ = false;
};

}  // namespace

// A stored width of 9.140625 gives (2340 + 18) / 256 * 7 = 64.48, cut to 64 pixels, or 609600 EMU.
std::int64_t column_width_emu(double characters) {
    // Excel's own rounding of a stored width to whole pixels.
    const double pixels =
        std::trunc((256.0 * characters + std::trunc(128.0 / DIGIT_PIXELS)) / 256.0 * DIGIT_PIXELS);
    return static_cast<std::int64_t>(pixels) * EMU_PER_PIXEL;
}

// finish gives both prefix lists their leading zero, which the lookups read even when no width or
// height is set.
SheetMetrics::SheetMetrics() : default_column_(64 * EMU_PER_PIXEL), default_row_(DEFAULT_ROW_EMU) {
    finish();
}

// Cuts the range to the sheet's columns, 0 to 16383, and drops it when nothing is left.
void SheetMetrics::set_columns(std::int64_t first, std::int64_t last, std::int64_t emu) {
    first = std::max<std::int64_t>(first, 0);
    last = std::min(last, SHEET_COLUMNS - 1);
    if (first <= last) {
        set_columns_.push_back({first, last, emu});
    }
}

void SheetMetrics::finish() {
    // Ranges that overlap (no writer makes them) keep the first one's columns.
    std::stable_sort(set_columns_.begin(), set_columns_.end(),
                     [](const ColumnRange& a, const ColumnRange& b) { return a.first < b.first; });
    std::vector<ColumnRange> apart;
    for (ColumnRange range : set_columns_) {
        if (!apart.empty()) {
            // After columns 0 to 5, a range 3 to 8 is cut to 6 to 8, while a range 2 to 4 would
            // begin at 6, past its own end, and is dropped. What remains is in order and apart, as
            // columns_before needs.
            range.first = std::max(range.first, apart.back().last + 1);
        }
        if (range.first <= range.last) {
            apart.push_back(range);
        }
    }
    set_columns_ = std::move(apart);
    // One entry more than there are ranges: entry n is the sum over the first n of them. Columns 1
    // to 3 hidden under a default of 609600 add 3 * -609600 = -1828800.
    column_prefix_.assign(set_columns_.size() + 1, 0);
    for (std::size_t i = 0; i < set_columns_.size(); ++i) {
        const ColumnRange& range = set_columns_[i];
        column_prefix_[i + 1] =
            column_prefix_[i] + (range.last - range.first + 1) * (range.emu - default_column_);
    }
    // The last height given for a row counts.
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::int64_t, std::int64_t>> unique;
    for (const auto& row : rows_) {
        if (!unique.empty() && unique.back().first == row.first) {
            // The stable sort left equal rows in the order they were given, so the later one
            // replaces the earlier.
            unique.back() = row;
        } else {
            unique.push_back(row);
        }
    }
    rows_ = std::move(unique);
    row_prefix_.assign(rows_.size() + 1, 0);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        row_prefix_[i + 1] = row_prefix_[i] + rows_[i].second - default_row_;
    }
}

// Left edge of the column: every column before it at the default width, corrected by the set
// ranges. With columns 1 to 3 hidden and a default of 609600, column 2 starts from 2 * 609600 -
// 1828800 = -609600; taking back the correction for columns 2 and 3 adds 1219200, which leaves
// 609600, the width of column 0 alone.
std::int64_t SheetMetrics::columns_before(std::int64_t column) const {
    // The upper limit is the count itself, so the right edge of the last column can be asked for.
    column = std::clamp<std::int64_t>(column, 0, SHEET_COLUMNS);
    // The ranges that begin before the column: whole ones, and perhaps part of the last.
    const auto end = std::lower_bound(
        set_columns_.begin(), set_columns_.end(), column,
        [](const ColumnRange& range, std::int64_t c) { return range.first < c; });
    const auto count = static_cast<std::size_t>(end - set_columns_.begin());
    std::int64_t out = column * default_column_ + column_prefix_[count];
    if (count > 0) {
        const ColumnRange& last = set_columns_[count - 1];
        if (last.last >= column) {
            out -= (last.last - column + 1) * (last.emu - default_column_);
        }
    }
    return out;
}

// Each entry is a single row, so no part has to be taken back as with column ranges. With the row
// at index 4 hidden, row 10 begins at 10 * 190500 - 190500 = 1714500.
std::int64_t SheetMetrics::rows_before(std::int64_t row) const {
    row = std::clamp<std::int64_t>(row, 0, SHEET_ROWS);
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), row,
                                     [](const auto& set, std::int64_t r) { return set.first < r; });
    return row * default_row_ + row_prefix_[static_cast<std::size_t>(at - rows_.begin())];
}

// Offsets are added as they stand, not limited to their cell. With default columns, from column 0
// to column 2 plus 9525 is 1219200 + 9525 = 1228725 wide. Width and height are held at zero
// separately.
Extent SheetMetrics::span(const CellMarker& from, const CellMarker& to) const {
    const std::int64_t left = columns_before(from.column) + from.column_offset;
    const std::int64_t right = columns_before(to.column) + to.column_offset;
    const std::int64_t top = rows_before(from.row) + from.row_offset;
    const std::int64_t bottom = rows_before(to.row) + to.row_offset;
    return {std::max<std::int64_t>(0, right - left), std::max<std::int64_t>(0, bottom - top)};
}

std::string SheetMetrics::read(const PartSource& file, std::int64_t rows) {
    SheetReader reader(*this, rows);
    std::string failure = read_xml_part(file, reader);
    // The reader may already have set some sizes before the failure; starting over keeps a
    // half-read sheet from being measured.
    if (!failure.empty()) {
        *this = SheetMetrics();
        return failure;
    }
    finish();
    return {};
}

}  // namespace travik

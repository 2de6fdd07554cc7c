// The widths of a worksheet's columns and the heights of its rows, for pictures anchored to
// cells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shrink/shown/xml_reader.h"

namespace travik {

namespace fs = std::filesystem;

// Sizes on the sheet are in EMU: 914400 to the inch, 360000 to the centimetre.
inline constexpr std::int64_t EMU_PER_INCH = 914400;
inline constexpr std::int64_t EMU_PER_CM = 360000;
inline constexpr std::int64_t EMU_PER_POINT = 12700;
inline constexpr std::int64_t EMU_PER_PIXEL = 9525;  // at 96 pixels per inch

inline constexpr std::int64_t SHEET_COLUMNS = 16384;
inline constexpr std::int64_t SHEET_ROWS = 1048576;

struct Extent {
    std::int64_t width = 0;  // EMU
    std::int64_t height = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};

// A corner of a cell anchor: zero-based column and row, and offsets into them in EMU.
struct CellMarker {
    std::int64_t column = 0;
    std::int64_t column_offset = 0;
    std::int64_t row = 0;
    std::int64_t row_offset = 0;
};

class SheetMetrics {
  public:
    // A sheet with Excel's defaults: columns 64 pixels wide, rows 15 points high.
    SheetMetrics();

    // The distance from one marker to the other, across and down; zero when to lies before
    // from.
    Extent span(const CellMarker& from, const CellMarker& to) const;

    // Reads <sheetFormatPr>, <cols> and the rows' heights of the worksheet in file, up to the
    // row numbered rows (counting from 1): writers list rows in order, so the cells below the
    // last anchor are not read. Returns an empty text when it could be read, else why not (the
    // metrics are then the defaults).
    std::string read(const PartSource& file, std::int64_t rows = SHEET_ROWS);

    // Built by the reader.
    void set_default_column(std::int64_t emu) { default_column_ = emu; }
    void set_default_row(std::int64_t emu) { default_row_ = emu; }
    void set_columns(std::int64_t first, std::int64_t last, std::int64_t emu);
    void set_row(std::int64_t row, std::int64_t emu) { rows_.emplace_back(row, emu); }
    // Call once every width and height is set.
    void finish();

  private:
    std::int64_t columns_before(std::int64_t column) const;
    std::int64_t rows_before(std::int64_t row) const;

    std::int64_t default_column_;
    std::int64_t default_row_;
    struct ColumnRange {
        std::int64_t first, last, emu;
    };
    // Set widths as ranges apart from one another, in order, and the sum of (width - default)
    // over the ranges before each.
    std::vector<ColumnRange> set_columns_;
    std::vector<std::int64_t> column_prefix_;
    std::vector<std::pair<std::int64_t, std::int64_t>> rows_;  // row, EMU (set heights)
    std::vector<std::int64_t> row_prefix_;  // sum of (height - default) before each set row
};

// The width in EMU of a column whose stored width is characters wide (Calibri 11: 7 pixels
// to a digit).
std::int64_t column_width_emu(double characters);

}  // namespace travik

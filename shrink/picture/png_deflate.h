// The zlib half of the PNG strips: rows filtered as libpng filters them, deflated strip by strip,
// and the strips joined into the file. Built in a target of its own that sees no libvips header:
// the Windows build's libvips brings the zlib.h of the zlib-ng inside its DLL, while these
// functions link MinGW's zlib, and a header must match the library it calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace travik {

// The rows as libvips hands them over: 8-bit samples, bands interleaved.
struct PngRows {
    const unsigned char* pixels = nullptr;
    std::size_t row_bytes = 0;
    std::size_t bpp = 0;  // bytes per pixel
    int height = 0;
};

// The filtered rows first..last - 1 as raw Deflate, primed with the 32 KB of filtered rows
// before them and ended on a byte boundary (a sync flush), or as the stream's end.
struct PngStrip {
    std::string deflated;
    unsigned long adler = 0;  // of the filtered rows alone
    std::size_t filtered_bytes = 0;
};

// Filters rows first..last - 1 (each with the first of None, Sub, Up, Average and Paeth that
// weighs least, as libpng chooses with every filter allowed) and deflates them at zlib level 9
// with libpng's settings; final ends the stream. Throws std::bad_alloc.
PngStrip deflate_png_rows(const PngRows& rows, int first, int last, bool final);

// What the header chunks say of the picture.
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bands = 0;  // 1 to 4: grey, grey and alpha, RGB, RGBA
    std::uint32_t x_pixels_per_metre = 0;
    std::uint32_t y_pixels_per_metre = 0;
};

// The size of the file png_file would make of strips.
std::uint64_t png_file_size(const std::vector<PngStrip>& strips);

// The file as libvips writes a picture without metadata: signature, IHDR, pHYs, the strips'
// zlib stream in IDAT chunks of libpng's 8 KB, IEND. Empties strips on the way.
std::string png_file(const PngHeader& header, std::vector<PngStrip>& strips);

}  // namespace travik

// Pictures built to exhaust a decoder: sizes declared far beyond their data, decode bombs, and
// files with thousands of pages or frames. Shared by the tests and the hostile-picture benchmark.
#pragma once

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/fixtures.h"

namespace travik::testing {

namespace hostile {

inline std::uint32_t crc32(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> out{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            out[n] = c;
        }
        return out;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char byte : data) {
        c = table[(c ^ static_cast<std::uint8_t>(byte)) & 0xFFU] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFU;
}

inline void put_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFFU);
    }
}

inline void png_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    out += body;
    put_be32(out, crc32(body));
}

inline std::string encode(const vips::VImage& image, const char* suffix) {
    return travik::testing::encode_image(image, suffix);
}

}  // namespace hostile

// An 8-bit RGB PNG whose header declares width x height, followed by data_bytes of zero rows in
// stored Deflate blocks: a file of a few KB that asks for width * height * 3 bytes of pixels.
inline std::string png_declaring(std::uint32_t width, std::uint32_t height,
                                 std::size_t data_bytes = 4096) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    hostile::put_be32(header, width);
    hostile::put_be32(header, height);
    header +=
        std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive, no interlace
    hostile::png_chunk(out, "IHDR", header);
    std::string zlib = "\x78\x01";
    const std::size_t block = std::min<std::size_t>(data_bytes, 65535);
    zlib += '\0';  // stored block, not the last
    zlib += static_cast<char>(block & 0xFF);
    zlib += static_cast<char>(block >> 8);
    zlib += static_cast<char>(~block & 0xFF);
    zlib += static_cast<char>((~block >> 8) & 0xFF);
    zlib += std::string(block, '\0');
    hostile::png_chunk(out, "IDAT", zlib);
    hostile::png_chunk(out, "IEND", "");
    return out;
}

// A small real JPEG whose frame header is rewritten to declare width x height.
inline std::string jpeg_declaring(std::uint16_t width, std::uint16_t height) {
    std::string jpeg = make_picture(64, 48, "jpg");
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = static_cast<std::uint8_t>(jpeg[i + 1]);
        if (static_cast<std::uint8_t>(jpeg[i]) == 0xFF && marker >= 0xC0 && marker <= 0xC2) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            break;
        }
    }
    return jpeg;
}

// A genuine JPEG of side x side pixels of one grey: about a byte per 8 x 8 block on disk, every
// pixel decoded when it is resized.
inline std::string jpeg_bomb(int side) {
    return hostile::encode(
        vips::VImage::black(side, side, vips::VImage::option()->set("bands", 3)) + 128,
        ".jpg[Q=10]");
}

// A TIFF of pages pages, each width x height, LZW-compressed.
inline std::string tiff_with_pages(int pages, int width, int height) {
    vips::VImage strip = vips::VImage::black(width, height * pages) + 200;
    strip = strip.cast(VIPS_FORMAT_UCHAR).copy();
    strip.set("page-height", height);
    return hostile::encode(strip, ".tif[compression=lzw]");
}

// An animated WebP of frames frames, each width x height and each different from the one before
// (the frame number is in the green and blue bands), quickly encoded.
inline std::string webp_with_frames(int frames, int width, int height) {
    vips::VImage xy = vips::VImage::xyz(width, height * frames);
    vips::VImage frame = (xy[1] / height).cast(VIPS_FORMAT_INT);
    vips::VImage red = ((xy[0] + xy[1]) & 255).cast(VIPS_FORMAT_UCHAR);
    vips::VImage green = (frame & 255).cast(VIPS_FORMAT_UCHAR);
    vips::VImage blue = ((frame >> 8) & 255).cast(VIPS_FORMAT_UCHAR);
    vips::VImage strip = red.bandjoin(green).bandjoin(blue).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    strip.set("page-height", height);
    return hostile::encode(strip, ".webp[effort=0,Q=50]");
}

// A 24-bit BMP whose header declares width x height but whose file holds only the first
// rows_present rows of pixels.
inline std::string bmp_missing_rows(std::int32_t width, std::int32_t height,
                                    std::int32_t rows_present) {
    const auto row = static_cast<std::uint32_t>((width * 3 + 3) / 4 * 4);
    std::string out = "BM";
    auto le = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xFFU);
        }
    };
    le(54 + row * static_cast<std::uint32_t>(height), 4);  // file size as declared
    le(0, 4);
    le(54, 4);  // pixel data offset
    le(40, 4);  // BITMAPINFOHEADER
    le(static_cast<std::uint32_t>(width), 4);
    le(static_cast<std::uint32_t>(height), 4);
    le(1, 2);
    le(24, 2);
    le(0, 4);  // no compression
    le(row * static_cast<std::uint32_t>(height), 4);
    le(2835, 4);
    le(2835, 4);
    le(0, 4);
    le(0, 4);
    std::string pixels;
    for (std::int32_t x = 0; x < width; ++x) {
        pixels += std::string("\xc8\x64\x32", 3);
    }
    pixels.resize(row, '\0');
    for (std::int32_t y = 0; y < rows_present; ++y) {
        out += pixels;
    }
    return out;
}

}  // namespace travik::testing

// BMP pictures through Qt's own BMP reader and writer, so no general-purpose decoder ever sees the
// bytes of a picture that claims to be BMP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <vips/vips8>

namespace travik {

namespace fs = std::filesystem;

struct BmpPixels {
    bool found = false;  // the file is a BMP whose header was read
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Filled by decode_bmp: width x height pixels of 4 bytes (RGBA, or RGB and padding).
    bool alpha = false;
    std::shared_ptr<void> owner;
    unsigned char* data = nullptr;
};

// Whether the file starts with the BMP signature "BM". Throws ImageError when it cannot be read.
bool is_bmp_file(const fs::path& path);

// Reads the size from the header without decoding pixels. Throws ImageError.
BmpPixels read_bmp_header(const fs::path& path);

// Decodes the pixels into bmp. Throws ImageError.
void decode_bmp(const fs::path& path, BmpPixels& bmp);

// An sRGB image over the decoded pixels; it must not outlive bmp.owner.
vips::VImage bmp_image(const BmpPixels& bmp);

// Writes an 8-bit grey or RGB image as BMP. Throws ImageError for other pixel formats
// (transparency included: Qt's BMP writer would drop it) and for write failures.
void write_bmp(const vips::VImage& image, const fs::path& path);

}  // namespace travik

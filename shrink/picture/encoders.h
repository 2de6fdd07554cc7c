// Pixel preparation and the encoder settings that a picture's extension selects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "shrink/picture/png_strips.h"

namespace travik {

namespace fs = std::filesystem;

// The picture in a colour space that every encoder stores as it is: sRGB (or 16-bit RGB), grey,
// or CMYK when the target format keeps CMYK. Packed and float Lab, XYZ and the other colorimetric
// spaces are converted, so that no Lab band is ever taken for alpha. Colour profiles that would
// misdescribe converted pixels are dropped.
vips::VImage in_device_colours(const vips::VImage& in, const fs::path& target);

// 8-bit sRGB without alpha: transparency composited onto opaque white at the picture's own scale
// (65535 for 16-bit), for every depth and for grey and colour alike.
vips::VImage to_srgb8(const vips::VImage& in);

// Encodes with the fixed settings of the path's extension, JPEG and WebP at lossy_quality.
// Throws vips::VError from libvips and ImageError from the BMP writer or for an extension
// without an encoder.
void encode(const vips::VImage& image, const fs::path& path, int lossy_quality = JPEG_QUALITY);

// As encode, but a JPEG or PNG encoding is given up as soon as it reaches byte_limit bytes:
// false then, with part of it left at path. TIFF, WebP and BMP are written whole (true). A
// large PNG is written in strips (see write_png_in_strips) on work's pool.
bool encode_below(const vips::VImage& image, const fs::path& path, std::uint64_t byte_limit,
                  int lossy_quality = JPEG_QUALITY, const StripWork& work = {});

// An 8-bit palette PNG (transparency kept in tRNS, zlib level 9), quantised at quality 1..100,
// as the bytes of the file. Throws vips::VError.
std::string palette_png(const vips::VImage& image, unsigned quality);

// The peak signal-to-noise ratio in decibels of the 8-bit PNG png against reference, colour and
// alpha bands alike, both taken as 8-bit; 99 when they are identical. Throws vips::VError.
double psnr_against(const vips::VImage& reference, const std::string& png);

}  // namespace travik

// The PNG palette mode: the smaller of the lossless and the palette encoding that keeps the look.
#pragma once

#include <cstdint>
#include <filesystem>

#include <vips/vips8>

#include "shrink/picture/png_strips.h"

namespace travik {

namespace fs = std::filesystem;

// Writes resized to path as the smaller of the lossless PNG and the palette PNG quantised at
// quality, the palette one only when its PSNR against the lossless pixels is at least
// PNG_PALETTE_MIN_PSNR. Pixel formats that a palette cannot hold are written lossless. Throws
// vips::VError from libvips and ImageError when the file cannot be written. False when neither
// came in under byte_limit bytes (see encode_below), with part of the lossless one at path.
bool encode_smallest_png(const vips::VImage& resized, const fs::path& path, unsigned quality,
                         std::uint64_t byte_limit, const StripWork& work = {});

}  // namespace travik

// The pixel size a picture declares in its header, read without any image library.
#pragma once

#include <filesystem>
#include <optional>

#include "shrink/picture/image.h"

namespace travik {

namespace fs = std::filesystem;

// The width and height in the header of a BMP, JPEG, PNG, TIFF or WebP file, judged by its
// content; nothing when the file is none of these, is damaged or cannot be read. Only reads:
// never fails, whatever the bytes hold.
std::optional<PixelSize> read_picture_dimensions(const fs::path& path);

}  // namespace travik

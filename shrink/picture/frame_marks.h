// What a picture file's own bytes say about further frames or pictures that a decoder showing
// the first one would not mention.
#pragma once

#include <filesystem>

namespace travik {

namespace fs = std::filesystem;

// Whether the PNG at path is animated (an acTL chunk before its pixel data). Reads only the
// chunk headers up to the pixel data; false for anything that is not such a PNG.
bool is_animated_png(const fs::path& path);

// Whether the JPEG at path carries further pictures: a Multi-Picture Format index (APP2 "MPF"),
// or another JPEG stream after the end of the first. Reads the file once, a chunk at a time;
// false for anything that is not such a JPEG.
bool jpeg_holds_more_pictures(const fs::path& path);

// Whether the file begins as a TIFF or BigTIFF does, in either byte order, whatever follows.
bool has_tiff_signature(const fs::path& path);

}  // namespace travik

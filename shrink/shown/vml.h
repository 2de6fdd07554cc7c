// The pictures of a VML drawing (header and footer pictures, comment backgrounds): shown at the
// width and height of their shape's style.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/shown/sheet_metrics.h"

namespace travik {

struct VmlUse {
    std::string id;
    bool trusted = false;  // a picture or a framed fill of a shape with a known size
    Extent extent;         // the picture's full size, the crop undone
};

// Reads a VML drawing part. Returns an empty text when it was read, else why not.
std::string read_vml(std::string_view xml, std::vector<VmlUse>& out);
std::string read_vml_file(const PartSource& file, std::vector<VmlUse>& out);

// A CSS length of a VML style ("89.25pt", "2in", "120px") in EMU; zero without a known unit.
std::int64_t vml_length(std::string_view text);

}  // namespace travik

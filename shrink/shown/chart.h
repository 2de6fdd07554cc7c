// The pictures of a chart or of a chart's own drawing: each is shown inside the chart's frame,
// so the frame bounds its size.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/shown/drawing.h"

namespace travik {

// Reads a chart part or a chart drawing part into its references: trusted ones are shown at
// most at the frame's size times their stretch factors; a tiled fill and a reference outside
// any fill (other than the chart's own drawing) are not trusted. Returns an empty text when it
// was read, else why not.
std::string read_chart(std::string_view xml, std::vector<DrawingUse>& out);
std::string read_chart_file(const PartSource& file, std::vector<DrawingUse>& out);

}  // namespace travik

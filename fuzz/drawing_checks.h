// What the drawing fuzz target demands of every input, shared with the regression test that
// replays the inputs it found: whatever the readers make of the bytes, every size they give is
// one that the limits can take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/shown/chart.h"
#include "shrink/shown/drawing.h"
#include "shrink/shown/vml.h"

namespace travik::fuzz {

inline std::string check_drawing_input(std::string_view bytes) {
    DrawingContents drawing;
    if (read_drawing(bytes, drawing).empty()) {
        const SheetMetrics metrics;
        for (const DrawingUse& use : drawing.uses) {
            const Extent extent = shown_extent(use, drawing, metrics);
            if (extent.width < 0 || extent.height < 0 || extent.width > (std::int64_t{1} << 40) ||
                extent.height > (std::int64_t{1} << 40) ||
                (extent.width == 0) != (extent.height == 0)) {
                return "a shown size out of range: " + std::to_string(extent.width) + " x " +
                       std::to_string(extent.height);
            }
        }
    }
    std::vector<DrawingUse> chart;
    (void)read_chart(bytes, chart);
    std::vector<VmlUse> vml;
    if (read_vml(bytes, vml).empty()) {
        for (const VmlUse& use : vml) {
            if (use.trusted && (use.extent.width <= 0 || use.extent.height <= 0)) {
                return "a trusted VML picture without a size";
            }
        }
    }
    return "";
}

}  // namespace travik::fuzz

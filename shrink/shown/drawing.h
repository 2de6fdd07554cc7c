// Where a worksheet drawing places its pictures: its anchors, the pictures and picture-filled
// shapes in them (inside groups too), and the frames of its charts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/shown/sheet_metrics.h"

namespace travik {

inline constexpr std::size_t NO_ANCHOR = static_cast<std::size_t>(-1);

enum class AnchorKind { two_cell, one_cell, absolute };

struct DrawingAnchor {
    AnchorKind kind = AnchorKind::absolute;
    CellMarker from;
    CellMarker to;
    Extent extent;  // xdr:ext of a one-cell or absolute anchor
};

// Where a shape sits: its anchor, its own a:xfrm extent, and the scaling of the groups it is in.
struct Placement {
    std::size_t anchor = NO_ANCHOR;
    Extent own;
    bool grouped = false;
    Extent group_extent;  // the outermost group's own extent
    // From the shape's coordinates to the outermost group's shown size: the inner groups'
    // extent / child extent, over the outermost group's child extent. Unknown when a child
    // extent is zero; the picture is then bounded by the outermost group.
    double scale_x = 1.0;
    double scale_y = 1.0;
    bool scale_known = true;
};

// One reference from the drawing to a relationship.
struct DrawingUse {
    std::string id;
    // False when the reference gives no size to trust: a tiled fill, a reference outside a
    // shape or an anchor, a crop that keeps nothing.
    bool trusted = false;
    Placement placement;
    // The picture's full size over its shape's size: the stretch rectangle over the part the
    // crop keeps.
    double stretch_x = 1.0;
    double stretch_y = 1.0;
};

struct DrawingContents {
    std::vector<DrawingAnchor> anchors;
    std::vector<DrawingUse> uses;    // pictures and everything else referenced
    std::vector<DrawingUse> frames;  // graphic frames' charts, sized by the frame
};

// Reads a drawing part. Returns an empty text when it was read, else why not.
std::string read_drawing(std::string_view xml, DrawingContents& out);
std::string read_drawing_file(const PartSource& file, DrawingContents& out);

// The size a use is shown at on a sheet with these metrics: for a cell anchor the larger of
// the cells' span and the shape's own extent, ignoring zero (the span alone takes a tenth more
// for fonts); zero when there is nothing to go by.
Extent shown_extent(const DrawingUse& use, const DrawingContents& drawing,
                    const SheetMetrics& metrics);

// Per side, the larger of two extents; a zero side counts as missing.
Extent larger(const Extent& a, const Extent& b);


}  // namespace travik

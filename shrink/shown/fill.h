// A picture fill (a:blipFill and its kin) as it is read: the references in it, how it is laid
// out (stretched or tiled) and how much of the picture it shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shrink/shown/xml_reader.h"

namespace travik {

struct PictureFill {
    std::vector<std::string> ids;
    bool stretch = false;
    bool tile = false;
    bool bad = false;  // a crop or stretch rectangle that is not believed
    double kept_x = 1.0, kept_y = 1.0;  // the part of the picture the crop keeps
    double rect_x = 1.0, rect_y = 1.0;  // the part of the shape the picture is stretched over

    // Whether the fill's size follows from its shape's: stretched, believed.
    bool sized() const { return stretch && !tile && !bad; }
    // The picture's full size over the shape's, per side.
    double factor_x() const { return rect_x / kept_x; }
    double factor_y() const { return rect_y / kept_y; }
};

bool is_picture_fill(std::string_view name);

// Takes in one element inside a fill.
void read_fill_element(PictureFill& fill, std::string_view name, std::string_view parent,
                       const XmlAttributes& attributes);

}  // namespace travik

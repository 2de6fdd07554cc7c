// The size rules of one picture: whether it fits its limit, and the size it is scaled to.
#pragma once

#include <cstdint>

#include "shrink/picture/image.h"

namespace travik {

// The size a picture is resampled to, upright, and the orientation that turns it upright.
struct Fit {
    int orientation = 1;
    PixelSize size;
};

// The picture as stored, turned upright by its EXIF orientation (1 to 8).
Fit upright_fit(int orientation, PixelSize stored);

// Whether the picture fits its limit already, and else the factor it is scaled by: in the box,
// the stored size decides whether it fits and the upright size the factor; where it is shown,
// the upright size decides both, and it is never enlarged.
struct Verdict {
    bool fits = false;
    double factor = 1.0;
};
Verdict judge_size(int orientation, PixelSize stored, const PictureLimit& limit);

// The upright picture scaled by factor, each side rounded to the nearest (ties to even) and at
// least 1. Throws ImageError when the result has more than MAX_DECODED_PIXELS.
Fit scaled_fit(Fit upright, double factor);

}  // namespace travik

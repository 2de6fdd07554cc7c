// Resampling a picture to its new size, upright.
#pragma once

#include <vips/vips8>

namespace travik {

// The picture turned upright (the eight EXIF orientations) at new_width x new_height, resampled
// with a plain Lanczos3 in the stored orientation, alpha premultiplied so that no hidden colour
// bleeds into a visible edge. Keeps the colour profile and the palette marker, drops all other
// metadata. Throws vips::VError, and ImageError when libvips gives another size.
vips::VImage upright_resampled(const vips::VImage& stored, int orientation, int new_width,
                               int new_height);

}  // namespace travik

#include "shrink/picture/resample.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/errors.h"
#include "shrink/picture/lanczos_reduce.h"

namespace travik {

namespace {

using vips::VImage;

// Lanczos3 without the box pre-shrink, so the result is the plain filter; beyond this factor the
// kernel outgrows libvips' mask limit and the box pre-shrink has to do the first part.
constexpr double MAX_PURE_LANCZOS_SHRINK = 256.0;

// What in.resize(hscale, vscale) gives with Lanczos3 and no gap: the vertical half, then the
// horizontal, each through the reduction that keeps libvips' plain pixels.
VImage reduced(const VImage& in, double hscale, double vscale) {
    hscale = std::max(hscale, 1.0 / in.width());
    vscale = std::max(vscale, 1.0 / in.height());
    VImage out = in;
    if (vscale < 1.0) {
        out = reduce_vertically(out, 1.0 / vscale);
    }
    if (hscale < 1.0) {
        out = reduce_horizontally(out, 1.0 / hscale);
    }
    return out;
}

VImage resample(const VImage& in, int width, int height) {
    if (width == in.width() && height == in.height()) {
        return in;
    }
    const double hscale = static_cast<double>(width) / in.width();
    const double vscale = static_cast<double>(height) / in.height();
    const bool alpha = in.has_alpha();
    const VipsBandFormat format = in.format();
    // Premultiplied, so transparent pixels cannot bleed their colour into the visible edge.
    VImage work = alpha ? in.premultiply() : in;
    if (hscale <= 1.0 && vscale <= 1.0) {
        const double gap =
            (1.0 / hscale > MAX_PURE_LANCZOS_SHRINK || 1.0 / vscale > MAX_PURE_LANCZOS_SHRINK)
                ? 2.0
                : 0.0;
        if (gap == 0.0 && work.format() == VIPS_FORMAT_UCHAR && own_reduce_matches_library()) {
            work = reduced(work, hscale, vscale);
        } else {
            work = work.resize(hscale, VImage::option()
                                           ->set("vscale", vscale)
                                           ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                           ->set("gap", gap));
        }
    } else {
        // Enlarging: libvips' resize would shift the picture by half a pixel here; an affine
        // transform with the centres lined up keeps it in place.
        vips::VInterpolate bicubic = vips::VInterpolate::new_from_name("bicubic");
        work = work.affine({hscale, 0.0, 0.0, vscale},
                           VImage::option()
                               ->set("interpolate", bicubic)
                               ->set("idx", 0.5 * (1.0 - 1.0 / hscale))
                               ->set("idy", 0.5 * (1.0 - 1.0 / vscale))
                               ->set("oarea", std::vector<int>{0, 0, width, height})
                               ->set("extend", VIPS_EXTEND_COPY));
    }
    if (alpha) {
        work = work.unpremultiply();
        if (!vips_band_format_isfloat(format)) {
            work = work.round(VIPS_OPERATION_ROUND_RINT);
        }
        work = work.cast(format);
    }
    if (work.width() != width || work.height() != height) {
        throw ImageError(ImageErrorKind::invalid_value,
                         "resampled to " + std::to_string(work.width()) + " x " +
                             std::to_string(work.height()) + " instead of " +
                             std::to_string(width) + " x " + std::to_string(height));
    }
    return work;
}

// Keeps the colour profile (so the picture looks the same everywhere) and the palette marker;
// drops EXIF, XMP, IPTC, comments and page layout, which would describe the old picture.
VImage without_metadata(const VImage& in) {
    VImage out = in.copy();
    gchar** fields = vips_image_get_fields(out.get_image());
    for (gchar** field = fields; field != nullptr && *field != nullptr; ++field) {
        const std::string_view name(*field);
        if (name != VIPS_META_ICC_NAME && name != "palette-bit-depth") {
            vips_image_remove(out.get_image(), *field);
        }
    }
    g_strfreev(fields);
    return out;
}

}  // namespace

// The upright picture at the new size: resampled in the stored orientation, where the source can
// be streamed, then turned, which is exact for the eight orientations.
VImage upright_resampled(const VImage& stored, int orientation, int new_width, int new_height) {
    const bool swap = orientation >= 5 && orientation <= 8;
    VImage out = resample(stored, swap ? new_height : new_width, swap ? new_width : new_height);
    if (orientation > 1 && orientation <= 8) {
        out = out.copy_memory().autorot();
    }
    return without_metadata(out);
}

}  // namespace travik

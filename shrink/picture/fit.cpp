/*
 * Works out how far a picture must shrink and what size results. judge_size turns the stored size
 * upright through upright_fit and returns the factor; the caller passes that factor with an
 * upright Fit to scaled_fit, which does the rounding and refuses results with too many pixels.
 * Nothing is kept between calls.
 */
#include "shrink/picture/fit.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "shrink/errors.h"

namespace travik {

namespace {

std::int64_t fitted_side(std::int64_t side, double factor) {
    // std::nearbyint rounds ties to even in the default rounding mode.
    const double scaled = std::nearbyint(static_cast<double>(side) * factor);
    // Without the floor of 1 a thin picture would lose a side: 3 pixels at factor 0.1 round to 0.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(scaled));
}

double box_factor(PixelSize upright, std::int64_t max_width, std::int64_t max_height) {
    // The smaller ratio wins, so that both sides end up inside: 4000 x 3000 in a 1000 x 1000 box
    // gives min(0.25, 0.333), hence 1000 x 750.
    return std::min(static_cast<double>(max_width) / static_cast<double>(upright.width),
                    static_cast<double>(max_height) / static_cast<double>(upright.height));
}

// Never enlarged, within the box, and large enough on both sides for where it is shown.
double shown_factor(PixelSize upright, const PictureLimit& limit) {
    // The larger ratio here, as the picture must cover the shown area on both sides.
    const double needed =
        std::max(static_cast<double>(limit.shown->width) / static_cast<double>(upright.width),
                 static_cast<double>(limit.shown->height) / static_cast<double>(upright.height));
    return std::min({1.0, box_factor(upright, limit.max_width, limit.max_height), needed});
}

}  // namespace

Fit upright_fit(int orientation, PixelSize stored) {
    // Orientations 5 to 8 include a quarter turn, which exchanges width and height.
    const bool swap = orientation >= 5 && orientation <= 8;
    return {orientation, swap ? PixelSize{stored.height, stored.width} : stored};
}

Verdict judge_size(int orientation, PixelSize stored, const PictureLimit& limit) {
    const PixelSize upright = upright_fit(orientation, stored).size;
    if (limit.shown) {
        const double factor = shown_factor(upright, limit);
        return {factor >= 1.0, factor};
    }
    const bool fits = stored.width <= limit.max_width && stored.height <= limit.max_height;
    return {fits, fits ? 1.0 : box_factor(upright, limit.max_width, limit.max_height)};
}

Fit scaled_fit(Fit upright, double factor) {
    upright.size = {fitted_side(upright.size.width, factor),
                    fitted_side(upright.size.height, factor)};
    if (upright.size.width * upright.size.height > MAX_DECODED_PIXELS) {
        throw ImageError(ImageErrorKind::invalid_value,
                         "new size too large: " + std::to_string(upright.size.width) + " x " +
                             std::to_string(upright.size.height) + " pixels");
    }
    return upright;
}

}  // namespace travik

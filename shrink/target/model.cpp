#include "shrink/target/model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shrink/job/job_args.h"
#include "shrink/job/shown_limits.h"

namespace travik {

namespace {

std::int64_t longer(PixelSize size) { return std::max(size.width, size.height); }

double scale_of(const PictureSample& picture) {
    const std::int64_t side = longer(picture.stored);
    return side > 0 ? static_cast<double>(longer(picture.written)) / static_cast<double>(side)
                    : 1.0;
}

// The largest x in [low, high] with fits(x), fits monotone (true below some point); fits(low)
// must hold.
template <typename Fits>
double bisect(double low, double high, Fits fits) {
    for (int step = 0; step < 60 && high - low > 1e-6; ++step) {
        const double middle = (low + high) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

}  // namespace

SizeModel::SizeModel(ModelBox box, std::vector<PassSample> passes)
    : box_(box), passes_(std::move(passes)) {}

// The picture's scale at factor 1: measured where a pass resized it; else at least what the
// passes that left it alone allow, and what the box allows.
double SizeModel::limit_scale(std::size_t index) const {
    double fitted_above = 0.0;
    for (const PassSample& pass : passes_) {
        const PictureSample& picture = pass.pictures[index];
        if (picture.resized) {
            return scale_of(picture) / pass.factor;
        }
        fitted_above = std::max(fitted_above, 1.0 / pass.factor);
    }
    const PixelSize stored = passes_.front().pictures[index].stored;
    double box = 1.0;
    if (stored.width > 0 && stored.height > 0) {
        box = std::min(static_cast<double>(box_.max_width) / static_cast<double>(stored.width),
                       static_cast<double>(box_.max_height) / static_cast<double>(stored.height));
    }
    return std::max(fitted_above, box);
}

double SizeModel::picture_bytes(std::size_t index, double factor) const {
    const PictureSample& first = passes_.front().pictures[index];
    if (!first.shrinks) {
        return static_cast<double>(first.bytes);
    }
    const double scale = std::min(1.0, factor * limit_scale(index));
    // The measured pass nearest in scale, and the exponent two resized passes show.
    const PictureSample* nearest = nullptr;
    double nearest_distance = 0.0;
    std::vector<std::pair<double, double>> resized;  // scale, bytes
    for (const PassSample& pass : passes_) {
        if (pass.quality != JPEG_QUALITY) {
            continue;
        }
        const PictureSample& picture = pass.pictures[index];
        const double distance = std::abs(std::log(scale_of(picture) / scale));
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = &picture;
            nearest_distance = distance;
        }
        if (picture.resized) {
            resized.emplace_back(scale_of(picture), static_cast<double>(picture.bytes));
        }
    }
    if (nearest == nullptr) {
        nearest = &first;
    }
    double exponent = DEFAULT_BYTES_EXPONENT;
    if (resized.size() >= 2 && std::abs(std::log(resized[0].first / resized[1].first)) > 0.01) {
        exponent = std::log(resized[0].second / resized[1].second) /
                   std::log(resized[0].first / resized[1].first);
        exponent = std::clamp(exponent, 0.7, 2.5);
    }
    const double near_scale = scale_of(*nearest);
    if (!nearest->resized && scale >= near_scale) {
        return static_cast<double>(nearest->bytes);  // left as it was
    }
    // A picture left alone at a pass is re-encoded from its original's bytes.
    const double from = nearest->resized ? static_cast<double>(nearest->bytes)
                                         : static_cast<double>(nearest->original);
    const double bytes = from * std::pow(scale / near_scale, exponent);
    // Keep-if-smaller: never more than the picture as it came.
    return std::min(bytes, static_cast<double>(std::max(first.original, first.bytes)));
}

double SizeModel::predicted(double factor) const {
    double total = static_cast<double>(passes_.back().fixed);
    for (std::size_t i = 0; i < passes_.front().pictures.size(); ++i) {
        total += picture_bytes(i, factor);
    }
    return total;
}

double SizeModel::largest_side(double factor) const {
    double largest = 0.0;
    for (std::size_t i = 0; i < passes_.front().pictures.size(); ++i) {
        const PictureSample& picture = passes_.front().pictures[i];
        if (picture.shrinks) {
            const double scale = std::min(1.0, factor * limit_scale(i));
            largest = std::max(largest, scale * static_cast<double>(longer(picture.stored)));
        }
    }
    return largest;
}

double SizeModel::floor_factor() const {
    double floor = static_cast<double>(MIN_PICTURE_LIMIT + 1) /
                   static_cast<double>(std::min(box_.max_width, box_.max_height));
    if (box_.ppi != 0) {
        floor = std::max(floor, static_cast<double>(MIN_PPI) / static_cast<double>(box_.ppi));
    }
    const auto side = static_cast<double>(TARGET_FLOOR_SIDE);
    if (largest_side(1.0) <= side) {
        return 1.0;  // already small: only the quality can go down
    }
    const double by_side = 1.0 - bisect(0.0, 1.0, [&](double x) {
                               return largest_side(1.0 - x) >= side;
                           });
    return std::clamp(std::max(floor, by_side), 0.0, 1.0);
}

std::optional<double> SizeModel::largest_within(double bytes, double low, double high) const {
    if (predicted(low) > bytes) {
        return std::nullopt;
    }
    if (predicted(high) <= bytes) {
        return high;
    }
    return bisect(low, high, [&](double factor) { return predicted(factor) <= bytes; });
}

}  // namespace travik

#include "shrink/target/model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shrink/job/job_args.h"
#include "shrink/job/shown_limits.h"
#include "shrink/picture/fit.h"
#include "shrink/target/passes.h"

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

namespace {

using Points = std::vector<std::pair<double, double>>;

// How the bytes fall with the scale by the two trial encodes, where they say it.
std::optional<double> trial_exponent(const PictureSample& first) {
    if (first.trials.size() < 2 || first.trials[0].second == 0 || first.trials[1].second == 0) {
        return std::nullopt;
    }
    return std::clamp(std::log(static_cast<double>(first.trials[0].second) /
                               static_cast<double>(first.trials[1].second)) /
                          std::log(first.trials[0].first / first.trials[1].first),
                      MIN_BYTES_EXPONENT, MAX_BYTES_EXPONENT);
}

// The bytes at scale from sorted points: between two, the power law through both; outside,
// from the nearest with the exponent of the nearest two, or fallback with one point.
double power_law_at(const Points& points, double scale, double fallback) {
    std::size_t upper = 0;
    while (upper < points.size() && points[upper].first < scale) {
        ++upper;
    }
    if (upper < points.size() && std::abs(points[upper].first / scale - 1.0) < 1e-9) {
        return points[upper].second;
    }
    std::size_t a = 0;
    std::size_t b = 0;
    if (upper == 0) {
        b = std::min<std::size_t>(1, points.size() - 1);
    } else if (upper == points.size()) {
        a = points.size() - 1;
        b = points.size() >= 2 ? points.size() - 2 : a;
    } else {
        a = upper - 1;
        b = upper;
    }
    double exponent = fallback;
    if (a != b) {
        exponent = std::log(points[a].second / points[b].second) /
                   std::log(points[a].first / points[b].first);
        if (upper == 0 || upper == points.size()) {
            exponent = std::clamp(exponent, MIN_BYTES_EXPONENT, MAX_BYTES_EXPONENT);
        }
    }
    const auto& [from_scale, from_bytes] = points[a];
    return from_bytes * std::pow(scale / from_scale, exponent);
}

}  // namespace

double SizeModel::picture_bytes(std::size_t index, double factor) const {
    const PictureSample& first = passes_.front().pictures[index];
    if (!first.shrinks) {
        return static_cast<double>(first.bytes);
    }
    const double scale = std::min(1.0, factor * limit_scale(index));
    // The measured points (scale, bytes) where a pass resized it at the usual quality, one per
    // scale. A pass that left it as it was says nothing below its own size: keep-if-smaller makes
    // the bytes jump there.
    Points points;
    const PictureSample* left_alone = nullptr;
    for (const PassSample& pass : passes_) {
        const PictureSample& picture = pass.pictures[index];
        if (pass.quality != JPEG_QUALITY) {
            continue;
        }
        if (!picture.resized) {
            left_alone = &picture;
            continue;
        }
        const double at = scale_of(picture);
        if (std::none_of(points.begin(), points.end(),
                         [&](const auto& p) { return std::abs(p.first / at - 1.0) < 1e-3; })) {
            points.emplace_back(at, static_cast<double>(std::max<std::uint64_t>(picture.bytes, 1)));
        }
    }
    if (left_alone != nullptr && scale >= 1.0 - 1e-9) {
        return static_cast<double>(left_alone->bytes);
    }
    // The trials were encoded at the sizes a pass makes, so they count as measured; where a
    // pass made the same size, its own bytes win.
    for (const auto& trial : first.trials) {
        const double at = trial.first;
        if (std::none_of(points.begin(), points.end(),
                         [&](const auto& p) { return std::abs(p.first / at - 1.0) < 1e-3; })) {
            points.emplace_back(at, static_cast<double>(std::max<std::uint64_t>(trial.second, 1)));
        }
    }
    if (points.empty()) {
        points.emplace_back(1.0, static_cast<double>(std::max<std::uint64_t>(first.original, 1)));
    }
    std::sort(points.begin(), points.end());
    const double bytes =
        power_law_at(points, scale, trial_exponent(first).value_or(DEFAULT_BYTES_EXPONENT));
    // None grows past what it came as.
    return std::min(bytes, static_cast<double>(std::max(first.original, first.bytes)));
}

PixelSize SizeModel::size_at(std::size_t index, double factor) const {
    const PixelSize stored = passes_.front().pictures[index].stored;
    // A pass that resized it shows whether it is turned: its sides then run the other way.
    int orientation = 1;
    for (const PassSample& pass : passes_) {
        const PictureSample& picture = pass.pictures[index];
        if (picture.resized) {
            const bool wide = picture.written.width > picture.written.height;
            orientation = wide != (stored.width > stored.height) ? 6 : 1;
            break;
        }
    }
    const Fit upright = upright_fit(orientation, stored);
    if (box_.ppi == 0) {
        const JobArgs scaled = scaled_sizing({{}, {}, box_.max_width, box_.max_height, 0}, factor);
        const Verdict verdict =
            judge_size(orientation, stored, {scaled.max_width, scaled.max_height, std::nullopt});
        return verdict.fits ? upright.size : scaled_fit(upright, verdict.factor).size;
    }
    const double scale = std::min(1.0, factor * limit_scale(index));
    return scale >= 1.0 - 1e-9 ? upright.size : scaled_fit(upright, scale).size;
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

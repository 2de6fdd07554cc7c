// The size model of a target run: from the passes made so far, how large the output would be
// at a given factor on the sizing, and the factors the search may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shrink/picture/image.h"

namespace travik {

// The least a target run scales to: the largest picture keeps this longer side.
inline constexpr std::int64_t TARGET_FLOOR_SIDE = 640;
// How the bytes of a re-encoded picture follow its scale when two passes have not shown it yet
// (bytes ~ scale^exponent; a little under the area's 2, as detail per pixel rises).
inline constexpr double DEFAULT_BYTES_EXPONENT = 1.8;
// The exponents two passes may show when extrapolated beyond them (fine texture that the
// resampling averages away falls faster than the area).
inline constexpr double MIN_BYTES_EXPONENT = 0.7;
inline constexpr double MAX_BYTES_EXPONENT = 3.5;

// One picture as one pass left it.
struct PictureSample {
    std::string name;
    bool shrinks = true;  // false: it failed, and its bytes stay whatever the sizing
    bool resized = false;
    PixelSize stored;
    PixelSize written;             // the stored size when skipped
    std::uint64_t bytes = 0;       // its member in the pass's output, compressed
    std::uint64_t original = 0;    // its member in the input, compressed
    // What Deflate leaves of its member in the pass's output (compressed over stored bytes).
    double packed = 1.0;
    // Trial encodes: (scale of the stored size, bytes as packed), at the very sizes the passes
    // at some factors would write, so that they count as measured there.
    std::vector<std::pair<double, std::uint64_t>> trials = {};
};

// One full pass: the factor on the sizing, what came out.
struct PassSample {
    double factor = 1.0;
    unsigned quality = JPEG_QUALITY;
    std::uint64_t size = 0;   // the whole output
    std::uint64_t fixed = 0;  // everything but the pictures' members
    std::vector<PictureSample> pictures;
};

// The box (and the cap in the shown-size mode) the passes scale.
struct ModelBox {
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
    unsigned ppi = 0;  // 0: the box alone
};

class SizeModel {
  public:
    SizeModel(ModelBox box, std::vector<PassSample> passes);

    // The output's size in bytes predicted at factor (0 < factor <= 1), at the usual quality.
    double predicted(double factor) const;
    // The least factor the search may use: the largest picture's longer side stays at
    // TARGET_FLOOR_SIDE (or its own size when smaller), the box above MIN_PICTURE_LIMIT, the
    // resolution at least MIN_PPI.
    double floor_factor() const;
    // The largest factor in [low, high] whose prediction is at most bytes; nothing when even
    // low is predicted above it.
    std::optional<double> largest_within(double bytes, double low, double high) const;
    // The size, upright, a pass at factor writes picture index at (the stored size when it
    // would leave it alone): exact with the box alone, from the scale seen so far as shown.
    PixelSize size_at(std::size_t index, double factor) const;

  private:
    double picture_bytes(std::size_t index, double factor) const;
    double limit_scale(std::size_t index) const;
    double largest_side(double factor) const;

    ModelBox box_;
    std::vector<PassSample> passes_;
};

}  // namespace travik

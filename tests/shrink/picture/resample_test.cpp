// The resampler against a plain double-precision Lanczos3 written here.
#include "shrink/picture/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

using testing::photo;
using testing::ScratchDir;
using testing::write_bytes;
using vips::VImage;

// One axis of a plain double-precision Lanczos3 with pixel centres aligned and edges repeated.
std::vector<double> lanczos_axis(const std::vector<double>& in, std::size_t count,
                                 std::size_t stride, std::size_t out_count) {
    // The Lanczos3 kernel is sinc(x) times sinc(x / 3) for |x| below 3. With px = pi * x that is
    // sin(px) / px * sin(px / 3) / (px / 3), which folds into the single fraction returned at the
    // end.
    auto lanczos3 = [](double x) {
        // The fraction is 0 / 0 here; 1 is its limit.
        if (x == 0.0) {
            return 1.0;
        }
        if (std::abs(x) >= 3.0) {
            return 0.0;
        }
        const double px = std::numbers::pi * x;
        return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    };
    // Input samples per output sample: 457 to 200 gives 2.285, and an enlargement gives less than
    // 1.
    const double step = static_cast<double>(count) / static_cast<double>(out_count);
    // When shrinking, the kernel is stretched by the step so that every input sample is weighed
    // and fine detail is averaged instead of aliased. When enlarging it keeps its own width, or it
    // would fall between the samples.
    const double widen = std::max(1.0, step);
    const std::size_t lines = in.size() / count;
    std::vector<double> out(lines * out_count);
    for (std::size_t line = 0; line < lines; ++line) {
        const std::size_t base = (line / stride) * count * stride + line % stride;
        for (std::size_t o = 0; o < out_count; ++o) {
            // The halves align pixel centres rather than corners. Shrinking 4 samples to 2 has
            // step 2, so output 0 is centred at 0.5, midway between inputs 0 and 1.
            const double centre = (static_cast<double>(o) + 0.5) * step - 0.5;
            // The window is rounded outwards; samples this adds beyond the kernel's reach get
            // weight 0.
            const auto first = static_cast<long>(std::floor(centre - 3.0 * widen));
            const auto last = static_cast<long>(std::ceil(centre + 3.0 * widen));
            double sum = 0.0;
            double weights = 0.0;
            for (long j = first; j <= last; ++j) {
                const double w = lanczos3((static_cast<double>(j) - centre) / widen);
                // Only the sample index is clamped. The weight still comes from the unclamped j,
                // so an edge sample is counted once for each position past the edge.
                const long clamped = std::clamp(j, 0L, static_cast<long>(count) - 1);
                sum += w * in[base + static_cast<std::size_t>(clamped) * stride];
                weights += w;
            }
            // Sampled weights do not add up to a constant, so dividing by their sum keeps a flat
            // area at its own value.
            out[(line / stride) * out_count * stride + o * stride + line % stride] = sum / weights;
        }
    }
    return out;
}

struct Planar {
    int width = 0, height = 0, bands = 0;
    std::vector<double> data;  // interleaved, as libvips stores it
};

Planar to_doubles(const VImage& image) {
    // libvips computes lazily; copy_memory runs the pipeline and leaves the pixels in one block.
    // That block belongs to flat, so the samples are copied out before flat is destroyed.
    const VImage flat = image.cast(VIPS_FORMAT_DOUBLE).copy_memory();
    Planar p{flat.width(), flat.height(), flat.bands(), {}};
    const auto* data = static_cast<const double*>(flat.data());
    p.data.assign(data, data + static_cast<std::size_t>(p.width) *
                                   static_cast<std::size_t>(p.height) *
                                   static_cast<std::size_t>(p.bands));
    return p;
}

// Colour scaled by alpha, so a colour under full transparency counts for nothing.
void premultiply(Planar& p) {
    if (p.bands != 4) {
        return;
    }
    for (std::size_t i = 0; i < p.data.size(); i += 4) {
        for (std::size_t b = 0; b < 3; ++b) {
            // Alpha itself stays as it is: colour 200 under alpha 51 becomes 200 * 51 / 255 = 40.
            p.data[i + b] *= p.data[i + 3] / 255.0;
        }
    }
}

// The kernel is separable, so a pass along the rows followed by one along the columns gives the
// two-dimensional result. Each band is filtered alone, and nothing is rounded or clamped between
// the passes.
Planar reference_resize(Planar p, int width, int height) {
    const auto bands = static_cast<std::size_t>(p.bands);
    // Rows first: each row is width samples apart by bands; then columns.
    std::vector<double> rows(static_cast<std::size_t>(p.height) * static_cast<std::size_t>(width) *
                             bands);
    for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t y = 0; y < static_cast<std::size_t>(p.height); ++y) {
            std::vector<double> line(static_cast<std::size_t>(p.width));
            for (std::size_t x = 0; x < line.size(); ++x) {
                line[x] = p.data[(y * static_cast<std::size_t>(p.width) + x) * bands + b];
            }
            const std::vector<double> out =
                lanczos_axis(line, line.size(), 1, static_cast<std::size_t>(width));
            for (std::size_t x = 0; x < out.size(); ++x) {
                rows[(y * static_cast<std::size_t>(width) + x) * bands + b] = out[x];
            }
        }
    }
    Planar result{width, height, p.bands,
                  std::vector<double>(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(height) * bands)};
    for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            std::vector<double> column(static_cast<std::size_t>(p.height));
            for (std::size_t y = 0; y < column.size(); ++y) {
                column[y] = rows[(y * static_cast<std::size_t>(width) + x) * bands + b];
            }
            const std::vector<double> out =
                lanczos_axis(column, column.size(), 1, static_cast<std::size_t>(height));
            for (std::size_t y = 0; y < out.size(); ++y) {
                result.data[(y * static_cast<std::size_t>(width) + x) * bands + b] = out[y];
            }
        }
    }
    return result;
}

// Both pictures must have the same number of samples, since b is indexed by the length of a.
double psnr(const Planar& a, const Planar& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        // The negative lobes of the kernel overshoot at sharp edges, and the doubles of the
        // reference keep values below 0 or above 255 that 8-bit samples cannot hold.
        const double d = std::clamp(a.data[i], 0.0, 255.0) - std::clamp(b.data[i], 0.0, 255.0);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.data.size());
    // Equal pictures would divide by zero, so they score 99. A mean squared error of 6.5025 gives
    // 65025 / 6.5025 = 10000, which is 40 dB.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(resize_one_image, matches_a_plain_lanczos3) {
    struct Case {
        const char* name;
        int width, height, bands;
        std::int64_t max_width, max_height;
        int orientation;  // a lossless TIFF with this tag; 0 for an untagged PNG
    };
    const Case cases[] = {
        {"shrink RGB", 457, 311, 3, 200, 200, 0},
        {"shrink RGBA, no dark halo", 457, 311, 4, 200, 200, 0},
        {"strong shrink", 900, 640, 3, 100, 100, 0},
        // Stored 180 x 220, upright 220 x 180, enlarged by 200 / 180 to 244 x 200.
        {"enlarge through the orientation rule", 180, 220, 3, 300, 200, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / "image11.png";
        VImage source = photo(c.width, c.height, c.bands);
        if (c.orientation == 0) {
            write_bytes(path, testing::encode_image(source, ".png[compression=0]"));
        } else {
            // The tag is set on a copy, because libvips images may share their header with others.
            source = source.copy();
            source.set("orientation", c.orientation);
            write_bytes(path, testing::encode_image(source, ".tif"));
            // Turned only after the file is written: the file keeps the stored pixels plus the
            // tag, while the reference starts from the upright picture.
            source = source.autorot();
        }
        // The file is resized in place; the same path is read back below.
        const ImageResult result = resize_one_image(path, c.max_width, c.max_height);
        ASSERT_EQ(result.status, "resized") << result.error;
        Planar expected = to_doubles(source);
        premultiply(expected);
        // The size comes from the result, so the score judges the pixels and not the choice of
        // size.
        expected = reference_resize(expected, static_cast<int>(result.new_size.width),
                                    static_cast<int>(result.new_size.height));
        Planar actual = to_doubles(VImage::new_from_file(path_to_utf8(path).c_str()));
        // Both sides are compared scaled by alpha, so a differing colour under full transparency
        // costs nothing.
        premultiply(actual);
        ASSERT_EQ(actual.data.size(), expected.data.size());
        const double db = psnr(actual, expected);
        RecordProperty("psnr_db", std::to_string(db));
        std::printf("[ psnr ] %s: %.1f dB\n", c.name, db);
        EXPECT_GE(db, 40.0);
    }
}

}  // namespace
}  // namespace travik

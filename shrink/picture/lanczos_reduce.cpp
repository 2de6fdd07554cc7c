#include "shrink/picture/lanczos_reduce.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace travik {

namespace {

using vips::VImage;

// libvips' fixed point: the masks at 65 sub-pixel positions, coefficients scaled by 4096.
constexpr int SUBPOSITIONS = 64;
constexpr int COEFFICIENT_SHIFT = 12;
constexpr int COEFFICIENT_SCALE = 1 << COEFFICIENT_SHIFT;
// libvips refuses masks longer than this ("reduce factor too large").
constexpr int MAX_POINTS = 2000;
constexpr double PI = 3.14159265358979323846;

// One axis' reduction: the output size, where its samples fall and the integer masks.
struct Reduction {
    double shrink = 1.0;
    double offset = 0.0;
    int points = 0;
    // Each mask padded with zeros to a whole number of vector lanes, so that a dot product
    // over it needs no scalar tail.
    int padded_points = 0;
    int out_size = 0;
    std::vector<std::int16_t> table;  // SUBPOSITIONS + 1 masks of `padded_points`

    const std::int16_t* taps(int sub) const {
        return table.data() + static_cast<std::ptrdiff_t>(sub) * padded_points;
    }
};

constexpr int LANES = 8;

// The sums' loops are compiled twice on x86-64, once more for AVX2, and the processor picks one
// when the first picture is reduced (no loader indirection, which sanitizers cannot start under).
#if defined(__GNUC__) && defined(__x86_64__)
#define TRAVIK_AVX2_KERNELS 1
#define TRAVIK_KERNEL_BODY __attribute__((always_inline)) inline
#else
#define TRAVIK_KERNEL_BODY inline
#endif

// The loops touch only the region buffers libvips hands a worker and that worker's own scratch.
// ThreadSanitizer's checks on each of their millions of accesses made a reduction some 20 times
// slower, so that a stopped picture ran on for seconds under it; they stay unchecked there, as
// libvips' own reduction was.
#if defined(__SANITIZE_THREAD__)
#define TRAVIK_KERNEL __attribute__((no_sanitize("thread")))
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRAVIK_KERNEL __attribute__((no_sanitize("thread")))
#endif
#endif
#ifndef TRAVIK_KERNEL
#define TRAVIK_KERNEL
#endif

// The Lanczos3 mask of n points for sample position x in [0, 1], normalised to sum 1, each
// operation in the order libvips takes them so that the doubles, and their truncation, come
// out the same.
void lanczos3_mask(double* c, int n, double shrink, double x) {
    const int a = 3;
    const double half = x + n / 2.0 - 1;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double xp = (i - half) / shrink;
        double l = 0.0;
        if (xp == 0.0) {
            l = 1.0;
        } else if (xp >= -a && xp <= a) {
            l = static_cast<double>(a) * std::sin(PI * xp) * std::sin(PI * xp / a) /
                (PI * PI * xp * xp);
        }
        c[i] = l;
        sum += l;
    }
    for (int i = 0; i < n; ++i) {
        c[i] /= sum;
    }
}

std::optional<Reduction> plan_reduction(int in_size, double shrink) {
    Reduction out;
    out.shrink = shrink;
    out.out_size = static_cast<int>(static_cast<unsigned>(in_size / shrink + 0.5));
    out.points = static_cast<int>(2 * std::rint(3 * shrink) + 1);
    if (out.out_size <= 0 || out.points > MAX_POINTS) {
        return std::nullopt;  // libvips' own error
    }
    // Where the output rounds down, the unused input is shared out on both sides.
    const double extra = out.out_size * shrink - in_size;
    out.offset = (1 + extra) / 2.0 - 1;
    out.padded_points = (out.points + LANES - 1) / LANES * LANES;
    std::vector<double> mask(static_cast<std::size_t>(out.points));
    out.table.assign(static_cast<std::size_t>(SUBPOSITIONS + 1) * out.padded_points, 0);
    for (int sub = 0; sub <= SUBPOSITIONS; ++sub) {
        lanczos3_mask(mask.data(), out.points, shrink, static_cast<float>(sub) / SUBPOSITIONS);
        for (int i = 0; i < out.points; ++i) {
            const int value = static_cast<int>(mask[i] * COEFFICIENT_SCALE);
            if (value < std::numeric_limits<std::int16_t>::min() ||
                value > std::numeric_limits<std::int16_t>::max()) {
                return std::nullopt;
            }
            out.table[static_cast<std::size_t>(sub) * out.padded_points + i] =
                static_cast<std::int16_t>(value);
        }
    }
    return out;
}

// The sample position's mask, as libvips picks it: the nearest of the 65.
int subposition(double position) {
    const int scaled = static_cast<int>(position * SUBPOSITIONS * 2);
    return ((scaled & (SUBPOSITIONS * 2 - 1)) + 1) >> 1;
}

VipsPel to_pixel(std::int32_t sum) {
    const std::int32_t rounded = (sum + (COEFFICIENT_SCALE >> 1)) >> COEFFICIENT_SHIFT;
    return static_cast<VipsPel>(std::clamp(rounded, 0, 255));
}

struct Sequence {
    VipsRegion* region = nullptr;
    std::vector<int> starts;  // per output column: its first input column and its mask
    std::vector<int> masks;
    std::vector<std::int16_t> planes;  // one input row, band by band
};

void* start_sequence(VipsImage* /*out*/, void* a, void* /*b*/) {
    VipsRegion* region = vips_region_new(static_cast<VipsImage*>(a));
    if (region == nullptr) {
        return nullptr;
    }
    auto* sequence = new (std::nothrow) Sequence;
    if (sequence == nullptr) {
        g_object_unref(region);
        return nullptr;
    }
    sequence->region = region;
    return sequence;
}

int stop_sequence(void* seq, void* /*a*/, void* /*b*/) {
    auto* sequence = static_cast<Sequence*>(seq);
    g_object_unref(sequence->region);
    delete sequence;
    return 0;
}

// One output row from `points` input rows `stride` apart: every tap across the row before the
// next, in blocks that keep the sums in the first-level cache.
TRAVIK_KERNEL TRAVIK_KERNEL_BODY void vertical_row(VipsPel* out, const VipsPel* in, int count,
                                                   std::ptrdiff_t stride, const std::int16_t* taps,
                                                   int points) {
    constexpr int BLOCK = 1024;
    std::int32_t sums[BLOCK];
    for (int first = 0; first < count; first += BLOCK) {
        const int length = std::min(BLOCK, count - first);
        const VipsPel* row = in + first;
        const std::int32_t tap0 = taps[0];
        for (int z = 0; z < length; ++z) {
            sums[z] = tap0 * static_cast<std::int16_t>(row[z]);
        }
        for (int i = 1; i < points; ++i) {
            row += stride;
            const std::int32_t tap = taps[i];
            for (int z = 0; z < length; ++z) {
                sums[z] += tap * static_cast<std::int16_t>(row[z]);
            }
        }
        for (int z = 0; z < length; ++z) {
            out[first + z] = to_pixel(sums[z]);
        }
    }
}

// What every row of one horizontal region reads, as plain pointers into the worker's scratch
// and the masks.
struct HorizontalRows {
    const int* starts;  // per output column: its first input column and its mask
    const int* masks;
    std::int16_t* planes;  // one input row, band by band
    const std::int16_t* table;
    int padded_points;
    int width;    // output columns
    int columns;  // input columns
    int bands;
};

// One output row: the input row split into one plane per band, then each output sample a dot
// product of its padded mask with the plane, which the compiler turns into multiply-adds over
// whole vectors.
TRAVIK_KERNEL TRAVIK_KERNEL_BODY void horizontal_row(VipsPel* out, const VipsPel* line,
                                                     const HorizontalRows& rows) {
    const int padded = rows.padded_points;
    const int bands = rows.bands;
    const std::size_t plane_size = static_cast<std::size_t>(rows.columns + padded);
    for (int band = 0; band < bands; ++band) {
        std::int16_t* plane = rows.planes + band * plane_size;
        for (int j = 0; j < rows.columns; ++j) {
            plane[j] = line[j * bands + band];
        }
    }
    for (int x = 0; x < rows.width; ++x) {
        const std::int16_t* taps = rows.table + static_cast<std::ptrdiff_t>(rows.masks[x]) * padded;
        for (int band = 0; band < bands; ++band) {
            const std::int16_t* p = rows.planes + band * plane_size + rows.starts[x];
            std::int32_t sum = 0;
            for (int i = 0; i < padded; ++i) {
                sum += static_cast<std::int32_t>(taps[i]) * p[i];
            }
            out[x * bands + band] = to_pixel(sum);
        }
    }
}

TRAVIK_KERNEL void vertical_row_plain(VipsPel* out, const VipsPel* in, int count,
                                      std::ptrdiff_t stride, const std::int16_t* taps, int points) {
    vertical_row(out, in, count, stride, taps, points);
}

TRAVIK_KERNEL void horizontal_row_plain(VipsPel* out, const VipsPel* line,
                                        const HorizontalRows& rows) {
    horizontal_row(out, line, rows);
}

#ifdef TRAVIK_AVX2_KERNELS
TRAVIK_KERNEL __attribute__((target("avx2"))) void vertical_row_avx2(VipsPel* out,
                                                                     const VipsPel* in, int count,
                                                                     std::ptrdiff_t stride,
                                                                     const std::int16_t* taps,
                                                                     int points) {
    vertical_row(out, in, count, stride, taps, points);
}

TRAVIK_KERNEL __attribute__((target("avx2"))) void horizontal_row_avx2(VipsPel* out,
                                                                       const VipsPel* line,
                                                                       const HorizontalRows& rows) {
    horizontal_row(out, line, rows);
}
#endif

struct Kernels {
    decltype(&vertical_row_plain) vertical;
    decltype(&horizontal_row_plain) horizontal;
};

const Kernels& kernels() {
    static const Kernels chosen = [] {
#ifdef TRAVIK_AVX2_KERNELS
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) {
            return Kernels{vertical_row_avx2, horizontal_row_avx2};
        }
#endif
        return Kernels{vertical_row_plain, horizontal_row_plain};
    }();
    return chosen;
}

int generate_vertical(VipsRegion* out_region, void* seq, void* a, void* b, gboolean* /*stop*/) {
    const auto* in = static_cast<const VipsImage*>(a);
    const auto& reduction = *static_cast<const Reduction*>(b);
    VipsRegion* input = static_cast<Sequence*>(seq)->region;
    const VipsRect& r = out_region->valid;
    VipsRect s;
    s.left = r.left;
    s.top = static_cast<int>(r.top * reduction.shrink - reduction.offset);
    s.width = r.width;
    s.height = static_cast<int>(r.height * reduction.shrink + reduction.points);
    if (vips_region_prepare(input, &s) != 0) {
        return -1;
    }
    const int count = r.width * in->Bands;
    const std::ptrdiff_t stride = VIPS_REGION_LSKIP(input);
    double y_in = (r.top + 0.5) * reduction.shrink - 0.5 - reduction.offset;
    for (int y = 0; y < r.height; ++y) {
        kernels().vertical(VIPS_REGION_ADDR(out_region, r.left, r.top + y),
                           VIPS_REGION_ADDR(input, r.left, static_cast<int>(y_in)), count, stride,
                           reduction.taps(subposition(y_in)), reduction.points);
        y_in += reduction.shrink;
    }
    return 0;
}

int generate_horizontal(VipsRegion* out_region, void* seq, void* a, void* b, gboolean* /*stop*/) {
    const auto* in = static_cast<const VipsImage*>(a);
    const auto& reduction = *static_cast<const Reduction*>(b);
    auto& sequence = *static_cast<Sequence*>(seq);
    VipsRegion* input = sequence.region;
    const VipsRect& r = out_region->valid;
    VipsRect s;
    s.left = static_cast<int>(r.left * reduction.shrink - reduction.offset);
    s.top = r.top;
    s.width = static_cast<int>(r.width * reduction.shrink + reduction.points);
    s.height = r.height;
    if (vips_region_prepare(input, &s) != 0) {
        return -1;
    }
    const int bands = in->Bands;
    const int columns = input->valid.width;
    const std::size_t plane_size = static_cast<std::size_t>(columns + reduction.padded_points);
    try {
        sequence.starts.resize(static_cast<std::size_t>(r.width));
        sequence.masks.resize(static_cast<std::size_t>(r.width));
        sequence.planes.resize(bands * plane_size);
    } catch (const std::bad_alloc&) {
        vips_error("reduceh", "%s", "out of memory");
        return -1;
    }
    // Each row fills its planes' first `columns`; the padding after them is read against zero
    // coefficients only, and zeroed here once for the region (it may hold an earlier one's row).
    for (int band = 0; band < bands; ++band) {
        const auto tail = sequence.planes.begin() + static_cast<std::ptrdiff_t>(band * plane_size);
        std::fill(tail + columns, tail + static_cast<std::ptrdiff_t>(plane_size), 0);
    }
    // Every row samples the same columns: worked out once, with the same running sum libvips
    // keeps along each row.
    double x_in = (r.left + 0.5) * reduction.shrink - 0.5 - reduction.offset;
    for (int x = 0; x < r.width; ++x) {
        sequence.starts[x] = static_cast<int>(x_in) - input->valid.left;
        sequence.masks[x] = subposition(x_in);
        x_in += reduction.shrink;
    }
    const HorizontalRows rows{sequence.starts.data(),
                              sequence.masks.data(),
                              sequence.planes.data(),
                              reduction.table.data(),
                              reduction.padded_points,
                              r.width,
                              columns,
                              bands};
    for (int y = 0; y < r.height; ++y) {
        kernels().horizontal(VIPS_REGION_ADDR(out_region, r.left, r.top + y),
                             VIPS_REGION_ADDR(input, input->valid.left, r.top + y), rows);
    }
    return 0;
}

// The reduction's output over `padded`, which holds the input with its edges repeated.
VImage reduction_image(const VImage& padded, std::unique_ptr<Reduction> reduction, bool vertical) {
    VipsImage* out = vips_image_new();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, padded.get_image(), nullptr) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    if (vertical) {
        out->Ysize = reduction->out_size;
    } else {
        out->Xsize = reduction->out_size;
    }
    const int points = reduction->points;
    // The output keeps its input and masks alive for as long as anything may draw from it.
    struct Held {
        VImage input;
        std::unique_ptr<Reduction> reduction;
    };
    auto* held = new Held{padded, std::move(reduction)};
    g_object_set_data_full(G_OBJECT(out), "travik-reduction", held,
                           [](gpointer data) { delete static_cast<Held*>(data); });
    if (vips_image_generate(out, start_sequence, vertical ? generate_vertical : generate_horizontal,
                            stop_sequence, held->input.get_image(), held->reduction.get()) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    vips_reorder_margin_hint(out, points);
    return VImage(out);
}

bool reproducible(const VImage& in, double shrink) {
    return own_reduce_matches_library() && in.format() == VIPS_FORMAT_UCHAR &&
           in.coding() == VIPS_CODING_NONE && shrink >= 1.0;
}

VImage library_reduce(const VImage& in, double shrink, bool vertical) {
    auto options = VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0);
    return vertical ? in.reducev(shrink, options) : in.reduceh(shrink, options);
}

// One axis: the input with its edges repeated by half a mask, then the reduction over it.
VImage reduce(const VImage& in, double shrink, bool vertical) {
    if (!reproducible(in, shrink)) {
        return library_reduce(in, shrink, vertical);
    }
    if (shrink == 1.0) {
        return in.copy();
    }
    std::optional<Reduction> reduction =
        plan_reduction(vertical ? in.height() : in.width(), shrink);
    if (!reduction) {
        return library_reduce(in, shrink, vertical);
    }
    const int points = reduction->points;
    const int margin = static_cast<int>(std::ceil(points / 2.0)) - 1;
    auto extend = VImage::option()->set("extend", VIPS_EXTEND_COPY);
    const VImage padded = vertical ? in.embed(0, margin, in.width(), in.height() + points, extend)
                                   : in.embed(margin, 0, in.width() + points, in.height(), extend);
    VImage out =
        reduction_image(padded, std::make_unique<Reduction>(std::move(*reduction)), vertical);
    // As libvips does: a large vertical reduction would otherwise ask a sequential source for
    // rows its line cache has already let go.
    if (vertical && vips_image_get_typeof(out.get_image(), VIPS_META_SEQUENTIAL) != 0) {
        out = out.sequential(VImage::option()->set("tile_height", 10));
    }
    return out;
}

}  // namespace

bool own_reduce_matches_library() {
    static const bool matches = vips_version(0) == 8 && vips_version(1) == 14;
    return matches;
}

VImage reduce_vertically(const VImage& in, double vshrink) {
    return reduce(in, vshrink, true);
}

VImage reduce_horizontally(const VImage& in, double hshrink) {
    return reduce(in, hshrink, false);
}

}  // namespace travik

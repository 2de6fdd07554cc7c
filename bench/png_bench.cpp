// The lossless PNG encoder on the screenshot workbook's pictures: libvips' own saver (zlib
// level 9, every filter tried, one core) beside the strip writer on one core and on every core
// this process may use, round by round, the median of the rounds; each picture at its own size
// and as the job writes it (fitted into 1600 x 1200). Prints times, their ratios, the bytes of
// both over the workbook's 40 pictures and whether every strip-written file decodes to the
// same pixels.
//
//   png_bench [--rounds N]
//
// Run it under "taskset -c 0-11" or "taskset -c 0,1" for the figures of 12 and of 2 cores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vips/vips8>

#include "bench/workbooks.h"
#include "shrink/job/pool.h"
#include "shrink/picture/image.h"
#include "shrink/picture/png_strips.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Picture {
    std::string name;
    VImage image;
    std::vector<double> library, alone, spread;
    std::uintmax_t library_bytes = 0, strip_bytes = 0;
    bool same_pixels = true;
};

void run_round(Picture& p, const fs::path& folder, WorkerPool& pool) {
    const fs::path library = folder / "library.png";
    const fs::path strips = folder / "strips.png";
    auto start = Clock::now();
    p.image.pngsave(path_to_utf8(library).c_str(),
                    VImage::option()
                        ->set("compression", 9)
                        ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                        ->set("strip", true));
    p.library.push_back(seconds_since(start));
    start = Clock::now();
    write_png_in_strips(p.image, strips, UINT64_MAX, StripWork{});
    p.alone.push_back(seconds_since(start));
    start = Clock::now();
    write_png_in_strips(p.image, strips, UINT64_MAX, StripWork{&pool});
    p.spread.push_back(seconds_since(start));
    p.library_bytes = fs::file_size(library);
    p.strip_bytes = fs::file_size(strips);
    const VImage back = VImage::new_from_file(path_to_utf8(strips).c_str());
    p.same_pixels = p.same_pixels && testing::raw_pixels(back) == testing::raw_pixels(p.image);
}

}  // namespace
}  // namespace travik::bench

int main(int argc, char** argv) {
    using namespace travik::bench;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    travik::init_image_library();
    const unsigned cores = travik::available_cores();
    travik::WorkerPool pool(cores);
    travik::testing::ScratchDir dir;
    // The workbook's four sizes, each ten times among its 40 pictures.
    const std::vector<Size> sizes = {{1920, 1080}, {2560, 1440}, {2880, 1800}, {3840, 2160}};
    std::vector<Picture> pictures;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string png = screenshot_png(sizes[i], static_cast<int>(i) * 10 + 1);
        VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
        const VImage full = VImage::pngload_buffer(blob).copy_memory();
        vips_area_unref(VIPS_AREA(blob));
        const double factor = std::min(1600.0 / full.width(), 1200.0 / full.height());
        const VImage fitted =
            full.resize(factor, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3))
                .copy_memory();
        const std::string size = std::to_string(sizes[i].width) + "x" +
                                 std::to_string(sizes[i].height);
        pictures.push_back({size + " own size", full, {}, {}, {}, 0, 0, true});
        pictures.push_back({size + " fitted " + std::to_string(fitted.width()) + "x" +
                                std::to_string(fitted.height()),
                            fitted, {}, {}, {}, 0, 0, true});
    }
    for (int round = 0; round < rounds; ++round) {
        for (Picture& p : pictures) {
            run_round(p, dir.path(), pool);
        }
    }
    std::printf("%u cores, %d rounds (median)\n", cores, rounds);
    std::printf("%-26s %9s %9s %9s %7s %7s %11s %11s %7s %s\n", "picture", "libvips", "strips1",
                "stripsN", "x1", "xN", "lib bytes", "strip bytes", "bytes", "pixels");
    double fitted_library = 0, fitted_strips = 0, own_library = 0, own_strips = 0;
    bool all_same = true;
    for (const Picture& p : pictures) {
        const double lib = median(p.library);
        const double one = median(p.alone);
        const double many = median(p.spread);
        std::printf("%-26s %8.3fs %8.3fs %8.3fs %6.2fx %6.2fx %11ju %11ju %+6.2f%% %s\n",
                    p.name.c_str(), lib, one, many, lib / one, lib / many, p.library_bytes,
                    p.strip_bytes,
                    100.0 * (static_cast<double>(p.strip_bytes) /
                                 static_cast<double>(p.library_bytes) -
                             1.0),
                    p.same_pixels ? "same" : "DIFFER");
        const bool fitted = p.name.find("fitted") != std::string::npos;
        (fitted ? fitted_library : own_library) += static_cast<double>(p.library_bytes) * 10;
        (fitted ? fitted_strips : own_strips) += static_cast<double>(p.strip_bytes) * 10;
        all_same = all_same && p.same_pixels;
    }
    std::printf("40 pictures fitted: libvips %.0f bytes, strips %.0f bytes (%+.3f%%)\n",
                fitted_library, fitted_strips, 100.0 * (fitted_strips / fitted_library - 1.0));
    std::printf("40 pictures at own size: libvips %.0f bytes, strips %.0f bytes (%+.3f%%)\n",
                own_library, own_strips, 100.0 * (own_strips / own_library - 1.0));
    std::printf("pixels: %s\n", all_same ? "identical in every file" : "DIFFERENT");
    return all_same ? 0 : 1;
}

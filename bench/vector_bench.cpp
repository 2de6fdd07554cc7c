// libvips' vector code (ORC), which the program switches off, against the plain C paths: the
// resize of a camera photo and of a 4K screenshot into 1600 x 1200, on one thread and with
// several pictures resized side by side, rounds interleaved, the median of the rounds. Prints
// the times, their ratio, and whether the pixels are the same on every thread and on both paths.
//
//   vector_bench [--rounds N] [--side-by-side N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "bench/workbooks.h"
#include "shrink/picture/image.h"
#include "shrink/picture/resample.h"
#include "tests/support/pictures.h"

// The switch holds for the whole process, so it may change only while no resize is running.
// round_of sets it before starting work and joins its threads before returning.
extern "C" void vips_vector_set_enabled(gboolean enabled);

namespace travik::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with an
// even count the upper of the two middle values is returned, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<unsigned char> resized(const VImage& image) {
    // The tighter side decides: 3840x2160 gives min(0.4167, 0.5556), hence 1600x900, while
    // 4000x3000 fills the box. Adding 0.5 rounds to the nearest pixel.
    const double factor = std::min(1600.0 / image.width(), 1200.0 / image.height());
    const VImage out =
        upright_resampled(image, 1, static_cast<int>(image.width() * factor + 0.5),
                          static_cast<int>(image.height() * factor + 0.5));
    // libvips computes pixels on demand, so fetching them here is what makes the timing cover the
    // resize itself.
    return testing::raw_pixels(out);
}

struct Path {
    const char* name;
    bool vectors;
    std::vector<double> alone, side_by_side;
    // Empty until the path's first resize, whose result every later one is compared with.
    std::vector<unsigned char> pixels;
    bool same_on_every_thread = true;
};

VImage decoded(const std::string& bytes) {
    // Decoding into memory up front keeps the decoder out of the timed resizes, and the image no
    // longer depends on the encoded bytes, which are temporaries in main.
    return VImage::new_from_buffer(bytes, "").copy_memory();
}

void round_of(Path& path, const VImage& image, unsigned threads) {
    vips_vector_set_enabled(path.vectors ? TRUE : FALSE);
    auto start = Clock::now();
    std::vector<unsigned char> one = resized(image);
    path.alone.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (path.pixels.empty()) {
        path.pixels = one;
    }
    path.same_on_every_thread = path.same_on_every_thread && one == path.pixels;
    // Sized beforehand so that each thread fills its own slot, with no lock and no reallocation.
    std::vector<std::vector<unsigned char>> results(threads);
    start = Clock::now();
    {
        // The jthreads join when this block ends, so the clock is read only after the last resize
        // has finished.
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            // t is captured by value because the loop goes on changing it while the threads start.
            workers.emplace_back([&, t] { results[t] = resized(image); });
        }
    }
    path.side_by_side.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& r : results) {
        path.same_on_every_thread = path.same_on_every_thread && r == path.pixels;
    }
}

}  // namespace
}  // namespace travik::bench

int main(int argc, char** argv) {
    using namespace travik::bench;
    int rounds = 5;
    unsigned threads = 8;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            // At least one round, since median needs a value; atoi gives 0 for text that is not a
            // number.
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--side-by-side") == 0) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        }
    }
    travik::init_image_library();
    struct Picture {
        const char* name;
        VImage image;
    };
    const std::vector<Picture> pictures = {
        {"photo 4000x3000 JPEG", decoded(photo_jpeg({4000, 3000}, 1))},
        {"screenshot 3840x2160 PNG", decoded(screenshot_png({3840, 2160}, 31))},
    };
    std::printf("%d rounds (median), %u pictures side by side\n", rounds, threads);
    for (const Picture& picture : pictures) {
        Path off{"vectors off", false, {}, {}, {}, true};
        Path on{"vectors on", true, {}, {}, {}, true};
        for (int round = 0; round < rounds; ++round) {
            // The order swaps each round (off, on, then on, off), so that warming up or a drift in
            // the machine's speed does not favour one path.
            round_of(round % 2 == 0 ? off : on, picture.image, threads);
            round_of(round % 2 == 0 ? on : off, picture.image, threads);
        }
        // The last round may leave vectors on: with 5 rounds, round 4 runs off, then on.
        vips_vector_set_enabled(FALSE);
        std::printf("%s\n", picture.name);
        for (const Path* p : {&off, &on}) {
            std::printf("  %-12s alone %.3f s, %u side by side %.3f s, same on every thread: %s\n",
                        p->name, median(p->alone), threads, median(p->side_by_side),
                        p->same_on_every_thread ? "yes" : "NO");
        }
        std::size_t differ = 0;
        int largest = 0;
        for (std::size_t i = 0; i < on.pixels.size() && i < off.pixels.size(); ++i) {
            // The bytes are promoted to int before subtracting, so 250 against 255 gives -5 and
            // counts as 5.
            const int d = std::abs(on.pixels[i] - off.pixels[i]);
            differ += d != 0 ? 1 : 0;
            largest = std::max(largest, d);
        }
        // Time off divided by time on, so a figure above 1 means that the vector code is faster:
        // 0.30 s against 0.20 s prints 1.50x.
        std::printf("  on / off: alone %.2fx faster, side by side %.2fx; %zu of %zu bytes "
                    "differ (by up to %d)\n",
                    median(off.alone) / median(on.alone),
                    median(off.side_by_side) / median(on.side_by_side), differ,
                    on.pixels.size(), largest);
    }
    return 0;
}

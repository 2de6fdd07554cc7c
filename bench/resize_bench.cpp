// The resize of a camera photo and of a 4K screenshot into 1600 x 1200 three ways: libvips'
// plain C paths (its vector code off, as the program runs it), libvips' vector code (ORC), and
// the program's own resampler; on one thread and with several pictures resized side by side,
// rounds interleaved, the median of the rounds. Prints the times, the ratios to the plain path,
// whether the pixels are the same on every thread, and how many bytes differ from the plain
// path's.
//
//   resize_bench [--rounds N] [--side-by-side N]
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

// This switch holds for the whole process, so paths that need different settings can't be timed at
// the same moment; round_of sets it before each measurement.
extern "C" void vips_vector_set_enabled(gboolean enabled);

namespace travik::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's times keep their order. Needs at least one value; for an
// even count it takes the upper of the middle two, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The first two ways make the same libvips call and differ only in the switch set by round_of.
enum class Way { library_plain, library_vector, own };

// Times gather here over the rounds. The pixels are those of the first run on one thread, and
// every later result of this path is compared with them.
struct Path {
    const char* name;
    Way way;
    std::vector<double> alone, side_by_side;
    std::vector<unsigned char> pixels;
    bool same_on_every_thread = true;
};

// Adding 0.5 before the cut rounds to the nearest pixel: 3840x2160 has the factor 0.41667 and
// becomes 1600x900. libvips computes lazily, so fetching the raw pixels is what makes the resize
// happen inside the timed span.
std::vector<unsigned char> resized(const VImage& image, Way way) {
    const double factor = std::min(1600.0 / image.width(), 1200.0 / image.height());
    const int width = static_cast<int>(image.width() * factor + 0.5);
    const int height = static_cast<int>(image.height() * factor + 0.5);
    if (way == Way::own) {
        return testing::raw_pixels(upright_resampled(image, 1, width, height));
    }
    // The scales are taken again from the rounded size, so that libvips arrives at the same width
    // and height as the own resampler and the bytes can be compared one to one.
    const double hscale = static_cast<double>(width) / image.width();
    const double vscale = static_cast<double>(height) / image.height();
    // A gap of 0 turns off libvips' quick averaging shrink, which leaves the whole reduction to
    // the Lanczos kernel.
    return testing::raw_pixels(image.resize(hscale, VImage::option()
                                                        ->set("vscale", vscale)
                                                        ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                                        ->set("gap", 0.0)));
}

// Copying to memory decodes the picture at once. Decoding thus stays out of the times, and the
// image no longer needs the encoded bytes, which are a temporary in main.
VImage decoded(const std::string& bytes) {
    return VImage::new_from_buffer(bytes, "").copy_memory();
}

void round_of(Path& path, const VImage& image, unsigned threads) {
    vips_vector_set_enabled(path.way == Way::library_vector ? TRUE : FALSE);
    auto start = Clock::now();
    std::vector<unsigned char> one = resized(image, path.way);
    path.alone.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (path.pixels.empty()) {
        path.pixels = one;
    }
    path.same_on_every_thread = path.same_on_every_thread && one == path.pixels;
    // Each thread writes only to its own slot, and the vector never grows while they run, so no
    // lock is needed.
    std::vector<std::vector<unsigned char>> results(threads);
    start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] { results[t] = resized(image, path.way); });
        }
    }
    path.side_by_side.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& r : results) {
        path.same_on_every_thread = path.same_on_every_thread && r == path.pixels;
    }
}

void print_against_plain(const Path& path, const Path& plain) {
    std::size_t differ = 0;
    int largest = 0;
    // Stops at the shorter of the two; a difference in length is added to the printed line.
    for (std::size_t i = 0; i < path.pixels.size() && i < plain.pixels.size(); ++i) {
        const int d = std::abs(path.pixels[i] - plain.pixels[i]);
        differ += d != 0 ? 1 : 0;
        largest = std::max(largest, d);
    }
    std::printf(
        "  %s / plain: alone %.2fx faster, side by side %.2fx; %zu of %zu bytes differ "
        "(by up to %d)%s\n",
        path.name, median(plain.alone) / median(path.alone),
        median(plain.side_by_side) / median(path.side_by_side), differ, path.pixels.size(), largest,
        path.pixels.size() == plain.pixels.size() ? "" : ", SIZES DIFFER");
}

}  // namespace
}  // namespace travik::bench

int main(int argc, char** argv) {
    using namespace travik::bench;
    int rounds = 5;
    unsigned threads = 8;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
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
        // The order matters: the comparisons below take index 0 as the plain path.
        std::vector<Path> paths = {{"libvips plain", Way::library_plain, {}, {}, {}, true},
                                   {"libvips vector", Way::library_vector, {}, {}, {}, true},
                                   {"own", Way::own, {}, {}, {}, true}};
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < paths.size(); ++i) {
                // The starting path moves on by one each round (0 1 2, then 1 2 0, then 2 0 1), so
                // no path has the same place in every round and slow drift of the machine is
                // spread over all three.
                round_of(paths[(i + static_cast<std::size_t>(round)) % paths.size()], picture.image,
                         threads);
            }
        }
        // The last round may have ended on the vector path, as it does with 3 rounds, so the
        // switch is put back to off.
        vips_vector_set_enabled(FALSE);
        std::printf("%s\n", picture.name);
        for (const Path& p : paths) {
            std::printf("  %-15s alone %.3f s, %u side by side %.3f s, same on every thread: %s\n",
                        p.name, median(p.alone), threads, median(p.side_by_side),
                        p.same_on_every_thread ? "yes" : "NO");
        }
        print_against_plain(paths[1], paths[0]);
        print_against_plain(paths[2], paths[0]);
    }
    return 0;
}

// The program's own Lanczos3 reduction against libvips' plain path, byte for byte: a file the
// job writes must not change because the reduction moved into the program.
#include "shrink/picture/lanczos_reduce.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "shrink/picture/resample.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

using testing::raw_pixels;
using vips::VImage;

// Noise with runs of black and white, so that sums overshoot and clip at both ends.
VImage noise(int width, int height, int bands, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height * bands);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto value = static_cast<unsigned>(random());
        bytes[i] = (i / 7) % 5 == 0 ? ((value & 1) != 0 ? 255 : 0)
                                    : static_cast<unsigned char>(value >> 8);
    }
    return VImage(vips_image_new_from_memory_copy(bytes.data(), bytes.size(), width, height, bands,
                                                  VIPS_FORMAT_UCHAR));
}

VImage library_reduced(const VImage& in, double shrink, bool vertical) {
    auto options = VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0);
    return vertical ? in.reducev(shrink, options) : in.reduceh(shrink, options);
}

TEST(lanczos_reduce, gives_the_library_plain_pixels) {
    init_image_library();
    struct Case {
        int width, height, bands;
        double shrink;
    };
    const Case cases[] = {
        {37, 23, 1, 1.0001},  {640, 480, 3, 1.5},    {4000, 30, 3, 2.5},  {3840, 90, 3, 2.4},
        {301, 211, 2, 3.7},   {255, 64, 4, 1.99},    {97, 41, 5, 2.0},    {3, 3, 3, 3.0},
        {2, 2, 1, 2.0},       {1000, 20, 1, 150.3},  {1200, 9, 3, 300.0}, {19, 17, 4, 1.0},
        {513, 257, 3, 17.25}, {1601, 17, 3, 1.0006},
    };
    for (const Case& c : cases) {
        for (const bool vertical : {true, false}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                         std::to_string(c.bands) + " by " + std::to_string(c.shrink) +
                         (vertical ? " down" : " across"));
            // The reduced axis is the long one, the other stays short to keep the test quick.
            const VImage in = vertical ? noise(c.height, c.width, c.bands, 7)
                                       : noise(c.width, c.height, c.bands, 7);
            const VImage ours =
                vertical ? reduce_vertically(in, c.shrink) : reduce_horizontally(in, c.shrink);
            const VImage theirs = library_reduced(in, c.shrink, vertical);
            ASSERT_EQ(ours.width(), theirs.width());
            ASSERT_EQ(ours.height(), theirs.height());
            ASSERT_EQ(ours.bands(), theirs.bands());
            EXPECT_TRUE(raw_pixels(ours) == raw_pixels(theirs));
        }
    }
}

// The whole resize from a file read once from start to end, as the job reads pictures: the
// vertical half then asks its source for rows in order through a line cache.
TEST(lanczos_reduce, resamples_a_sequential_picture_as_the_library_resizes_it) {
    init_image_library();
    testing::ScratchDir dir;
    const fs::path file = dir.path() / "noise.png";
    noise(2500, 1700, 3, 11)
        .pngsave(path_to_utf8(file).c_str(), VImage::option()->set("compression", 1));
    const std::string name = path_to_utf8(file);
    struct Size {
        int width, height;
    };
    for (const Size size : {Size{1600, 1088}, Size{1000, 1700}, Size{2500, 333}, Size{25, 17}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        auto sequential = [&] {
            return VImage::new_from_file(name.c_str(),
                                         VImage::option()->set("access", "sequential"));
        };
        const VImage ours = upright_resampled(sequential(), 1, size.width, size.height);
        const VImage source = sequential();
        const VImage theirs =
            source.resize(static_cast<double>(size.width) / source.width(),
                          VImage::option()
                              ->set("vscale", static_cast<double>(size.height) / source.height())
                              ->set("kernel", VIPS_KERNEL_LANCZOS3)
                              ->set("gap", 0.0));
        ASSERT_EQ(ours.width(), size.width);
        ASSERT_EQ(ours.height(), size.height);
        EXPECT_TRUE(raw_pixels(ours) == raw_pixels(theirs));
    }
}

}  // namespace
}  // namespace travik

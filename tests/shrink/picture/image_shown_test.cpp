// A limit per picture: sized for where it is shown, capped by the box, never enlarged.
#include "shrink/picture/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <vips/vips8>

#include "tests/shrink/picture/image_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

// Each case writes one picture, shrinks it in place and checks both the reported result and the
// file read back. The scale is the larger of shown width over upright width and shown height over
// upright height, then held to what the box allows and to 1.
TEST(resize_one_image, a_shown_limit_sizes_for_the_larger_side_within_the_box) {
    struct Case {
        const char* name;
        int width, height, orientation;  // 0: a PNG; else a JPEG with that orientation tag
        PictureLimit limit;
        const char* status;
        PixelSize new_size;
    };
    // Stretched case: 400/800 is 0.5 and 100/600 about 0.17, so 0.5 wins and gives 400x300, with
    // neither side short of 400x100. Without a shown size, 800/801 turns 600 into 599.25, stored
    // as 599. Orientation 6 swaps the sides first: 600x850 stands upright as 850x600, and half of
    // that is 425x300.
    const Case cases[] = {
        {"shown in proportion", 800, 600, 0, {1600, 1200, PixelSize{173, 130}}, "resized", {173, 130}},
        {"stretched: neither side below its shown size", 800, 600, 0,
         {1600, 1200, PixelSize{400, 100}}, "resized", {400, 300}},
        {"shown larger than stored: never enlarged", 800, 600, 0,
         {1600, 1200, PixelSize{1000, 1000}}, "skipped", {800, 600}},
        {"the box caps it", 800, 600, 0, {400, 400, PixelSize{600, 600}}, "resized", {400, 300}},
        {"no shown size: the box alone", 801, 600, 0, {800, 600, std::nullopt}, "resized", {800, 599}},
        {"rotated tag: the upright picture meets its frame", 600, 850, 6,
         {1600, 1200, PixelSize{425, 300}}, "resized", {425, 300}},
        {"rotated tag: stored size fits the box, upright is still shown smaller", 750, 500, 6,
         {800, 600, PixelSize{250, 375}}, "resized", {250, 375}},
        {"rotated tag: the box would enlarge it, shown never does", 550, 700, 6,
         {800, 600, PixelSize{2000, 2000}}, "skipped", {550, 700}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir / (c.orientation == 0 ? "image1.png" : "image1.jpg");
        VImage source = photo(c.width, c.height);
        if (c.orientation != 0) {
            // Setting the tag changes the image's metadata in place, so it is done on a copy with
            // a header of its own.
            source = source.copy();
            source.set("orientation", c.orientation);
        }
        write_bytes(path, c.orientation == 0 ? encoded(source, ".png[compression=0]")
                                             : encoded(source, ".jpg[Q=100]"));
        const ImageResult result = resize_one_image(path, c.limit);
        EXPECT_EQ(result.status, c.status) << result.error;
        // The old size is the stored one, before the tag turns the picture. The new size is
        // upright once resized, but a skipped picture keeps its stored sides, as 550x700 does.
        EXPECT_EQ(result.old_size, (PixelSize{c.width, c.height}));
        EXPECT_EQ(result.new_size, c.new_size);
        const VImage after = load(path);
        EXPECT_EQ(after.width(), c.new_size.width);
        EXPECT_EQ(after.height(), c.new_size.height);
        expect_no_temporary(dir.path());
    }
}

}  // namespace
}  // namespace travik

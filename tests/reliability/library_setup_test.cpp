// How the image library is set up for pictures resized side by side.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "shrink/picture/image.h"

// Declared in vips/vector.h, which needs liborc's own headers.
extern "C" gboolean vips_vector_isenabled(void);

namespace travik {
namespace {

// liborc's generated vector code gives other pixels than the plain paths (up to 4 levels) and
// corrupted the heap now and then when several pictures were resized at once (a crash in
// orc_code_chunk_merge, "double free or corruption"): the setting that avoids both is checked.
TEST(LibrarySetup, runs_no_generated_vector_code) {
    init_image_library();
    EXPECT_FALSE(vips_vector_isenabled());
}

}  // namespace
}  // namespace travik

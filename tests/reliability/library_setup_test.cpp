// How the image library is set up for pictures resized side by side.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "shrink/picture/image.h"
#include "shrink/picture/library_threads.h"

// Declared in vips/vector.h, which needs liborc's own headers.
extern "C" gboolean vips_vector_isenabled(void);

namespace travik {
namespace {

// liborc's generated vector code corrupted the heap now and then when several pictures were
// resized at once (a crash in orc_code_chunk_merge, "double free or corruption"); a race cannot
// be shown on demand, so what is checked is that the vector code runs only where its compiling
// and freeing take the program's lock (LibraryThreads shows them waiting for it).
TEST(LibrarySetup, runs_generated_vector_code_only_under_the_code_lock) {
    init_image_library();
    EXPECT_EQ(vips_vector_isenabled() != 0, vector_code_lock() != nullptr);
}

}  // namespace
}  // namespace travik

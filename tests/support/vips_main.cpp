// GoogleTest entry that starts the image library once, before any test thread uses it.
#include <gtest/gtest.h>

#include "shrink/picture/image.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    travik::init_image_library();
    return RUN_ALL_TESTS();
}

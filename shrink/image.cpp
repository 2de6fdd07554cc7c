/*
 * Starts libvips once per process, even when several threads ask together.
 */
#include "shrink/image.h"

#include <vips/vips8>

namespace travik {

void init_image_library() {
    static const bool started = [] {
        VIPS_INIT("travik");
        return true;
    }();
    (void)started;
}

}  // namespace travik

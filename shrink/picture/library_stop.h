// Stopping libvips' work on a picture in the middle, when its job is stopped.
#pragma once

#include <atomic>

#include <vips/vips8>

namespace travik {

// Once cancel is true, every computation that reads from image, and the decoder's own work
// behind it, fails at its next tile ("killed for image"), whatever step it is in. Call on the
// first image of a pipeline before the images that read from it are made, and again on an
// image that a step held in memory, which no longer reads from the first one. Nothing when
// cancel or image is null.
void stop_on_cancel(const vips::VImage& image, const std::atomic<bool>* cancel);

}  // namespace travik

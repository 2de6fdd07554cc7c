#include "shrink/picture/library_stop.h"

namespace travik {

namespace {

// libvips signals the progress of every computation on the first image upstream that asked for
// it, tile after tile; progress->im is the image being computed.
void kill_when_cancelled(VipsImage*, VipsProgress* progress, void* cancel) {
    if (static_cast<const std::atomic<bool>*>(cancel)->load()) {
        vips_image_set_kill(progress->im, TRUE);
    }
}

}  // namespace

void stop_on_cancel(const vips::VImage& image, const std::atomic<bool>* cancel) {
    if (cancel == nullptr || image.get_image() == nullptr) {
        return;
    }
    vips_image_set_progress(image.get_image(), TRUE);
    // The flag is only read; GLib's callback data is not const.
    g_signal_connect(image.get_image(), "eval", G_CALLBACK(kill_when_cancelled),
                     const_cast<std::atomic<bool>*>(cancel));
}

}  // namespace travik

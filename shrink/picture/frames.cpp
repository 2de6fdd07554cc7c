#include "shrink/picture/frames.h"

#include <string>
#include <vector>

#include "shrink/picture/frame_marks.h"
#include "shrink/picture/image.h"
#include "shrink/picture/resample.h"
#include "shrink/platform.h"

namespace travik {

namespace {

using vips::VImage;

std::string loader_of(const VImage& image) {
    const char* loader = nullptr;
    if (image.get_typeof("vips-loader") == 0 ||
        vips_image_get_string(image.get_image(), "vips-loader", &loader) != 0 ||
        loader == nullptr) {
        return {};
    }
    return loader;
}

int page_count(const VImage& image) {
    return image.get_typeof(VIPS_META_N_PAGES) != 0 ? image.get_int(VIPS_META_N_PAGES) : 1;
}

FramePlan keep(TextKey reason) {
    FramePlan plan;
    plan.keep_reason = reason;
    return plan;
}

// Whether all pages decode as one strip of equal frames; libvips refuses pages of other sizes.
bool pages_load_together(const fs::path& path) {
    try {
        const VImage all = VImage::tiffload(path_to_utf8(path).c_str(),
                                            VImage::option()->set("n", -1));
        return all.height() % vips_image_get_page_height(all.get_image()) == 0;
    } catch (const vips::VError&) {
        // Not this picture's failure: it is kept as it is. The text is no other picture's
        // either, as one is only trusted from a picture run alone.
        vips_error_clear();
        return false;
    }
}

FramePlan plan_pages(const fs::path& path, const VImage& first, bool webp, bool same_format) {
    const int count = page_count(first);
    if (!same_format) {
        return keep(TextKey::skip_frames);
    }
    const auto frame_pixels = static_cast<std::uint64_t>(first.width()) *
                              static_cast<std::uint64_t>(first.height());
    // The WebP decoder delivers four bands a pixel.
    const bool too_many = count > MAX_RESIZED_FRAMES ||
                          frame_pixels * static_cast<std::uint64_t>(count) >
                              static_cast<std::uint64_t>(MAX_DECODED_PIXELS) ||
                          (webp && frame_pixels * 4 * static_cast<std::uint64_t>(count) >
                                       MAX_FRAMES_IN_MEMORY);
    if (too_many) {
        return keep(TextKey::skip_many_frames);
    }
    if (!webp && !pages_load_together(path)) {
        return keep(TextKey::skip_frames);
    }
    FramePlan plan;
    plan.count = count;
    plan.in_memory = webp;
    return plan;
}

}  // namespace

FramePlan plan_frames(const fs::path& path, const VImage& first, const fs::path& target) {
    const std::string loader = loader_of(first);
    const std::string ext = lower_extension(target);
    if (loader == "pngload") {
        return is_animated_png(path) ? keep(TextKey::skip_frames) : FramePlan{};
    }
    if (loader == "jpegload") {
        return jpeg_holds_more_pictures(path) ? keep(TextKey::skip_second_picture) : FramePlan{};
    }
    if (page_count(first) <= 1) {
        return {};
    }
    if (loader == "webpload") {
        return plan_pages(path, first, true, ext == ".webp");
    }
    if (loader == "tiffload") {
        return plan_pages(path, first, false, ext == ".tif" || ext == ".tiff");
    }
    return keep(TextKey::skip_frames);
}

VImage load_frames(const fs::path& path, const VImage& first, const FramePlan& plan) {
    const std::string filename = path_to_utf8(path);
    vips::VOption* options = VImage::option()
                                 ->set("n", plan.count)
                                 ->set("fail_on", VIPS_FAIL_ON_ERROR);
    if (loader_of(first) == "webpload") {
        // Frames are composed one after another; nothing else is possible for this decoder.
        return VImage::webpload(filename.c_str(), options->set("access", VIPS_ACCESS_SEQUENTIAL));
    }
    // Random access: each page is read where it lies, in whatever order it is asked for.
    return VImage::tiffload(filename.c_str(), options);
}

VImage upright_frames(const VImage& frames, const FramePlan& plan, int orientation, int new_width,
                      int new_height) {
    const VImage source = plan.in_memory ? frames.copy_memory() : frames;
    const int page_height = source.height() / plan.count;
    std::vector<VImage> pages;
    pages.reserve(static_cast<std::size_t>(plan.count));
    for (int i = 0; i < plan.count; ++i) {
        // One page at a time, so that no row of one frame is blended into the next.
        const VImage page = source.extract_area(0, i * page_height, source.width(), page_height);
        pages.push_back(upright_resampled(page, orientation, new_width, new_height));
    }
    VImage out = VImage::arrayjoin(pages, VImage::option()->set("across", 1)).copy();
    out.set(VIPS_META_PAGE_HEIGHT, new_height);
    for (const char* field : {"loop", "gif-loop", "gif-delay"}) {
        if (frames.get_typeof(field) != 0) {
            out.set(field, frames.get_int(field));
        }
    }
    if (frames.get_typeof("delay") != 0) {
        out.set("delay", frames.get_array_int("delay"));
    }
    return out;
}

}  // namespace travik

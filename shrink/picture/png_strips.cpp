#include "shrink/picture/png_strips.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shrink/job/pool.h"
#include "shrink/job/shared_items.h"
#include "shrink/picture/png_deflate.h"
#include "shrink/platform.h"

namespace travik {

namespace {

struct Strips {
    PngRows rows;
    int rows_per_strip = 1;
    std::size_t count = 0;
    std::vector<PngStrip> done_strips;
    std::uint64_t byte_limit = 0;
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::uint64_t> deflated{0};  // bytes of the strips done so far

    bool over_limit() const { return deflated.load() >= byte_limit; }
    bool cancelled() const { return cancel != nullptr && cancel->load(); }
};

// Deflates strip index, unless those done already reach the limit or the job stopped.
void deflate_strip(Strips& strips, std::size_t index) {
    if (strips.over_limit() || strips.cancelled()) {
        return;
    }
    const int first = static_cast<int>(index) * strips.rows_per_strip;
    const int last = std::min(strips.rows.height, first + strips.rows_per_strip);
    PngStrip strip = deflate_png_rows(strips.rows, first, last, index + 1 == strips.count);
    strips.deflated.fetch_add(strip.deflated.size());
    strips.done_strips[index] = std::move(strip);
}

}  // namespace

bool writes_in_strips(const vips::VImage& image, std::int64_t min_pixels) {
    const VipsInterpretation kind = image.interpretation();
    const bool grey = image.bands() <= 2 && kind == VIPS_INTERPRETATION_B_W;
    const bool colour =
        image.bands() >= 3 && image.bands() <= 4 && kind == VIPS_INTERPRETATION_sRGB;
    return (grey || colour) && image.format() == VIPS_FORMAT_UCHAR &&
           image.coding() == VIPS_CODING_NONE &&
           static_cast<std::int64_t>(image.width()) * image.height() >= min_pixels &&
           image.get_typeof(VIPS_META_ICC_NAME) == 0 && image.get_typeof("palette-bit-depth") == 0;
}

bool write_png_in_strips(const vips::VImage& image, const fs::path& path, std::uint64_t byte_limit,
                         const StripWork& work, std::size_t strip_bytes) {
    const std::string filename = path_to_utf8(path);
    // Made first, so that a place that cannot be written fails as the library's own saver does,
    // before any work, and a file given up is left empty. libvips since 8.17 makes the file only
    // at the first write or seek: the seek makes it now there too.
    const vips::VTarget target = vips::VTarget::new_to_file(filename.c_str());
    if (vips_target_seek(target.get_target(), 0, SEEK_SET) < 0) {
        throw vips::VError();
    }
    std::size_t size = 0;
    const std::unique_ptr<void, decltype(&g_free)> pixels(
        vips_image_write_to_memory(image.get_image(), &size), &g_free);
    if (!pixels) {
        throw vips::VError();
    }
    Strips strips;
    strips.rows.pixels = static_cast<const unsigned char*>(pixels.get());
    strips.rows.bpp = static_cast<std::size_t>(image.bands());
    strips.rows.row_bytes = strips.rows.bpp * static_cast<std::size_t>(image.width());
    strips.rows.height = image.height();
    strips.rows_per_strip = static_cast<int>(std::clamp<std::size_t>(
        strip_bytes / (strips.rows.row_bytes + 1), 1, static_cast<std::size_t>(image.height())));
    strips.count = static_cast<std::size_t>((strips.rows.height + strips.rows_per_strip - 1) /
                                            strips.rows_per_strip);
    strips.done_strips.resize(strips.count);
    strips.byte_limit = byte_limit;
    strips.cancel = work.cancel;
    // As for ZIP members in blocks: the caller takes strips too.
    share_items(strips.count, work.pool,
                [&strips](std::size_t index) { deflate_strip(strips, index); });
    if (strips.cancelled()) {
        // As the library's own work on the picture ends once its job is stopped.
        throw vips::VError("the picture's encoding was stopped");
    }
    if (strips.over_limit() || png_file_size(strips.done_strips) >= byte_limit) {
        return false;
    }
    PngHeader header;
    header.width = static_cast<std::uint32_t>(image.width());
    header.height = static_cast<std::uint32_t>(image.height());
    header.bands = image.bands();
    // Pixels per millimetre as pixels per metre.
    header.x_pixels_per_metre = static_cast<std::uint32_t>(std::lround(image.xres() * 1000.0));
    header.y_pixels_per_metre = static_cast<std::uint32_t>(std::lround(image.yres() * 1000.0));
    const std::string file = png_file(header, strips.done_strips);
    if (vips_target_write(target.get_target(), file.data(), file.size()) != 0 ||
        vips_target_end(target.get_target()) != 0) {
        throw vips::VError();
    }
    return true;
}

}  // namespace travik

#include "shrink/picture/png_palette.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "shrink/errors.h"
#include "shrink/picture/encoders.h"
#include "shrink/picture/image.h"

namespace travik {

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw ImageError(ImageErrorKind::io,
                         std::generic_category().message(errno != 0 ? errno : EIO));
    }
}

}  // namespace

bool encode_smallest_png(const vips::VImage& resized, const fs::path& path, unsigned quality,
                         std::uint64_t byte_limit, const StripWork& work) {
    const VipsInterpretation kind = resized.interpretation();
    if (kind != VIPS_INTERPRETATION_sRGB && kind != VIPS_INTERPRETATION_RGB16 &&
        kind != VIPS_INTERPRETATION_B_W && kind != VIPS_INTERPRETATION_GREY16) {
        return encode_below(resized, path, byte_limit, JPEG_QUALITY, work);
    }
    // In memory once: both encodings and the measurement read the same pixels.
    const vips::VImage pixels = resized.copy_memory();
    const bool lossless = encode_below(pixels, path, byte_limit, JPEG_QUALITY, work);
    // A lossless encoding given up at the limit is at least that large.
    const std::uint64_t lossless_bytes = lossless ? fs::file_size(path) : byte_limit;
    const std::string palette = palette_png(pixels, quality);
    // Smooth transparency and gradients can come out larger as a palette than lossless.
    if (palette.size() < lossless_bytes && psnr_against(pixels, palette) >= PNG_PALETTE_MIN_PSNR) {
        write_file(path, palette);
        return true;
    }
    return lossless;
}

}  // namespace travik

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

void encode_smallest_png(const vips::VImage& resized, const fs::path& path, unsigned quality) {
    const VipsInterpretation kind = resized.interpretation();
    if (kind != VIPS_INTERPRETATION_sRGB && kind != VIPS_INTERPRETATION_RGB16 &&
        kind != VIPS_INTERPRETATION_B_W && kind != VIPS_INTERPRETATION_GREY16) {
        encode(resized, path);
        return;
    }
    // In memory once: both encodings and the measurement read the same pixels.
    const vips::VImage pixels = resized.copy_memory();
    encode(pixels, path);
    const std::string palette = palette_png(pixels, quality);
    // Smooth transparency and gradients can come out larger as a palette than lossless.
    if (palette.size() < fs::file_size(path) &&
        psnr_against(pixels, palette) >= PNG_PALETTE_MIN_PSNR) {
        write_file(path, palette);
    }
}

}  // namespace travik

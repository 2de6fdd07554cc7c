#include "shrink/picture/encoders.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <lcms2.h>

#include "shrink/picture/bmp.h"
#include "shrink/picture/capped_target.h"
#include "shrink/picture/png_strips.h"
#include "shrink/errors.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"

namespace travik {

namespace {

using vips::VImage;

bool has_icc_profile(const VImage& image) {
    return image.get_typeof(VIPS_META_ICC_NAME) != 0;
}

VImage without_profile(const VImage& in) {
    if (!has_icc_profile(in)) {
        return in;
    }
    VImage out = in.copy();
    out.remove(VIPS_META_ICC_NAME);
    return out;
}

// The intent to read the picture's own profile with: relative colorimetric when the profile has
// tables for it, else the first it has of perceptual, saturation and absolute. libvips 8.14
// drops a profile that lacks the intent asked for and reads the inks through its own press
// profile instead: badly wrong colours.
VipsIntent embedded_profile_intent(const VImage& image) {
    std::size_t length = 0;
    const void* data = image.get_blob(VIPS_META_ICC_NAME, &length);
    cmsHPROFILE profile = length > 0 && length <= UINT32_MAX
                              ? cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(length))
                              : nullptr;
    if (profile == nullptr) {
        return VIPS_INTENT_RELATIVE;  // libvips refuses it whatever the intent
    }
    static constexpr std::pair<VipsIntent, cmsUInt32Number> PREFERRED[] = {
        {VIPS_INTENT_RELATIVE, INTENT_RELATIVE_COLORIMETRIC},
        {VIPS_INTENT_PERCEPTUAL, INTENT_PERCEPTUAL},
        {VIPS_INTENT_SATURATION, INTENT_SATURATION},
        {VIPS_INTENT_ABSOLUTE, INTENT_ABSOLUTE_COLORIMETRIC}};
    VipsIntent chosen = VIPS_INTENT_RELATIVE;
    for (const auto& [intent, lcms_intent] : PREFERRED) {
        if (cmsIsIntentSupported(profile, lcms_intent, LCMS_USED_AS_INPUT)) {
            chosen = intent;
            break;
        }
    }
    cmsCloseProfile(profile);
    return chosen;
}

bool keeps_cmyk(const fs::path& target) {
    const std::string ext = lower_extension(target);
    return ext == ".tif" || ext == ".tiff";
}

// The largest value of a band: white, and full opacity.
double full_scale(const VImage& image) {
    if (image.format() == VIPS_FORMAT_USHORT) {
        return 65535.0;
    }
    return image.interpretation() == VIPS_INTERPRETATION_scRGB ? 1.0 : 255.0;
}

// 8-bit sRGB or grey, transparency kept; what the palette encoder and the comparison take.
VImage eight_bit(const VImage& in) {
    if (in.format() == VIPS_FORMAT_UCHAR) {
        return in;
    }
    const bool grey = in.interpretation() == VIPS_INTERPRETATION_B_W ||
                      in.interpretation() == VIPS_INTERPRETATION_GREY16;
    return in.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
}

// sRGB with an alpha band, colour scaled by alpha: what a viewer shows, whatever hides under
// full transparency.
VImage as_seen(const VImage& in) {
    VImage out = eight_bit(in);
    if (out.interpretation() != VIPS_INTERPRETATION_sRGB) {
        out = out.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (!out.has_alpha()) {
        out = out.bandjoin_const({255.0});
    }
    return out.premultiply();
}

}  // namespace

VImage in_device_colours(const VImage& in, const fs::path& target) {
    VImage out = in;
    // libvips opens 8-bit CIELAB TIFFs as packed Lab: four bytes a pixel that are not RGBA.
    if (out.coding() == VIPS_CODING_LABQ) {
        out = out.LabQ2Lab();
    } else if (out.coding() == VIPS_CODING_RAD) {
        out = out.rad2float();
    }
    const VipsInterpretation interpretation = out.interpretation();
    const bool deep =
        out.format() == VIPS_FORMAT_USHORT || interpretation == VIPS_INTERPRETATION_LABS;
    switch (interpretation) {
        case VIPS_INTERPRETATION_CMYK:
            if (keeps_cmyk(target) || out.bands() < 4) {
                return out;
            }
            // The picture's own profile says what its inks mean; without one, libvips' built-in
            // CMYK profile stands in, as most viewers use a standard press profile.
            out = out.icc_transform(
                "srgb", VImage::option()
                            ->set("embedded", has_icc_profile(out))
                            ->set("input_profile", "cmyk")
                            ->set("intent", has_icc_profile(out) ? embedded_profile_intent(out)
                                                                 : VIPS_INTENT_RELATIVE)
                            ->set("depth", deep ? 16 : 8));
            return without_profile(out);
        case VIPS_INTERPRETATION_LAB:
        case VIPS_INTERPRETATION_LABS:
        case VIPS_INTERPRETATION_LCH:
        case VIPS_INTERPRETATION_CMC:
        case VIPS_INTERPRETATION_XYZ:
        case VIPS_INTERPRETATION_YXY:
        case VIPS_INTERPRETATION_scRGB:
        case VIPS_INTERPRETATION_HSV:
            out = out.colourspace(deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
            if (!deep && out.format() != VIPS_FORMAT_UCHAR) {
                out = out.cast(VIPS_FORMAT_UCHAR);
            }
            return without_profile(out);
        default:
            return out;
    }
}

VImage to_srgb8(const VImage& in) {
    VImage out = in_device_colours(in, "picture.jpg");
    const VipsInterpretation device = out.interpretation();
    if (out.has_alpha()) {
        // White is the top of the picture's own range: 255 would be near black in 16 bits.
        const double white = full_scale(out);
        out = out.flatten(VImage::option()
                              ->set("background", std::vector<double>{white})
                              ->set("max_alpha", white));
    }
    if (out.bands() > 3) {
        out = out.extract_band(0, VImage::option()->set("n", 3));
    }
    const bool grey = out.bands() < 3;
    if (out.interpretation() != VIPS_INTERPRETATION_sRGB || out.format() != VIPS_FORMAT_UCHAR) {
        VImage converted;
        bool done = false;
        try {
            converted = out.colourspace(VIPS_INTERPRETATION_sRGB);
            done = true;
        } catch (const vips::VError&) {
            // No colour route from this interpretation: fall back to plain band arithmetic below.
        }
        if (done) {
            out = converted;
        }
    }
    if (out.bands() == 2) {
        out = out.extract_band(0);
    }
    if (out.bands() == 1) {
        // The static bandjoin: the member of that name would drop out itself.
        out = VImage::bandjoin({out, out, out});
    }
    if (out.format() != VIPS_FORMAT_UCHAR) {
        out = out.cast(VIPS_FORMAT_UCHAR);
    }
    out = out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // A grey or CMYK profile would misdescribe the RGB pixels.
    if (grey || device == VIPS_INTERPRETATION_CMYK) {
        out = without_profile(out);
    }
    return out;
}

namespace {

// Writes image with the settings of ext: to capped when given, else to the file itself. The same
// bytes either way.
void save(const VImage& image, const std::string& ext, const fs::path& path, CappedFile* capped,
          int lossy_quality) {
    const std::string filename = path_to_utf8(path);
    if (ext == ".jpg" || ext == ".jpeg") {
        const VImage rgb = to_srgb8(image);
        vips::VOption* options = VImage::option()
                                     ->set("Q", lossy_quality)
                                     ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                     ->set("optimize_coding", true)
                                     ->set("strip", !has_icc_profile(rgb));
        capped != nullptr ? rgb.jpegsave_target(capped->target(), options)
                          : rgb.jpegsave(filename.c_str(), options);
    } else if (ext == ".png") {
        // A palette source saved as RGB nearly always grows; quantising it again keeps it small.
        const bool palette = image.get_typeof("palette-bit-depth") != 0;
        vips::VOption* options = VImage::option()
                                     ->set("compression", 9)
                                     ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                                     ->set("palette", palette)
                                     ->set("strip", !has_icc_profile(image));
        capped != nullptr ? image.pngsave_target(capped->target(), options)
                          : image.pngsave(filename.c_str(), options);
    } else if (ext == ".webp") {
        vips::VOption* options = VImage::option()
                                     ->set("Q", lossy_quality)
                                     ->set("lossless", false)
                                     ->set("effort", 6)
                                     ->set("strip", !has_icc_profile(image));
        image.webpsave(filename.c_str(), options);
    } else if (ext == ".tif" || ext == ".tiff") {
        // libtiff seeks back in its file: never through a capped one.
        image.tiffsave(filename.c_str(), VImage::option()
                                             ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
                                             ->set("strip", !has_icc_profile(image)));
    } else if (ext == ".bmp") {
        write_bmp(image, path);
    } else {
        throw ImageError(ImageErrorKind::invalid_value,
                         "no encoder for the extension \"" + ext + "\"");
    }
}

// WebP is left out: libwebp encodes the whole picture before the first byte is written, so a cap
// saves nothing, and libvips 8.14 leaks the assembled picture when its write is refused.
bool streams_to_target(const std::string& ext) {
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

}  // namespace

void encode(const VImage& image, const fs::path& path, int lossy_quality) {
    save(image, lower_extension(path), path, nullptr, lossy_quality);
}

bool encode_below(const VImage& image, const fs::path& path, std::uint64_t byte_limit,
                  int lossy_quality, const StripWork& work) {
    const std::string ext = lower_extension(path);
    if (ext == ".png" && writes_in_strips(image, work.min_pixels)) {
        return write_png_in_strips(image, path, byte_limit, work);
    }
    if (!streams_to_target(ext)) {
        encode(image, path, lossy_quality);
        return true;
    }
    CappedFile capped(path, byte_limit);
    try {
        save(image, ext, path, &capped, lossy_quality);
    } catch (const vips::VError&) {
        if (!capped.refused()) {
            throw;
        }
    }
    if (capped.refused()) {
        // The refusal is no failure: its text must not end up in a later message.
        vips_error_clear();
        capped.keep_part_written();
        return false;
    }
    return true;
}

std::string palette_png(const VImage& image, unsigned quality) {
    const VImage eight = eight_bit(image);
    // Filters only cost time on palette indices; zlib finds the repeats in the raw rows. Effort 4
    // of 10 quantises about as well as the default 7 on screenshots, in less time.
    VipsBlob* blob = eight.pngsave_buffer(
        VImage::option()
            ->set("compression", 9)
            ->set("palette", true)
            ->set("bitdepth", 8)
            ->set("Q", static_cast<int>(std::clamp(quality, 1U, 100U)))
            ->set("filter", VIPS_FOREIGN_PNG_FILTER_NONE)
            ->set("effort", 4)
            ->set("strip", !has_icc_profile(eight)));
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::string bytes(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

double psnr_against(const VImage& reference, const std::string& png) {
    // Not copied: the bytes outlive every image read from them here.
    VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
    VImage loaded;
    try {
        loaded = VImage::pngload_buffer(blob);
    } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
    }
    vips_area_unref(VIPS_AREA(blob));
    const VImage written = as_seen(loaded);
    const VImage expected = as_seen(reference);
    const VImage difference = expected - written;
    const double mse = (difference * difference).avg();
    return mse <= 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace travik

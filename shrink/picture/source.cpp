#include "shrink/picture/source.h"

#include <optional>
#include <string>

#include "shrink/errors.h"
#include "shrink/picture/cielab_tiff.h"
#include "shrink/picture/frame_marks.h"
#include "shrink/picture/library_errors.h"
#include "shrink/picture/library_stop.h"
#include "shrink/platform.h"

namespace travik {

namespace {

using vips::VImage;

// Pictures from xl/media come from untrusted workbooks: only these four decoders, and BMP through
// Qt, ever see their bytes.
enum class SourceFormat { jpeg, png, tiff, webp, bmp };

std::optional<SourceFormat> sniff_format(const std::string& filename) {
    struct Candidate {
        const char* loader;
        SourceFormat format;
    };
    static constexpr Candidate CANDIDATES[] = {{"jpegload", SourceFormat::jpeg},
                                               {"pngload", SourceFormat::png},
                                               {"tiffload", SourceFormat::tiff},
                                               {"webpload", SourceFormat::webp}};
    for (const Candidate& candidate : CANDIDATES) {
        if (vips_foreign_is_a(candidate.loader, filename.c_str()) != 0) {
            return candidate.format;
        }
    }
    return std::nullopt;
}

int watch_generate(VipsRegion* out, void* sequence, void*, void* opaque, gboolean*) {
    auto* in = static_cast<VipsRegion*>(sequence);
    if (vips_region_prepare(in, &out->valid) != 0) {
        auto* watch = static_cast<DecodeWatch*>(opaque);
        if (!watch->failed.exchange(true)) {
            char* text = vips_error_buffer_copy();
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->message = one_line(text != nullptr ? text : "");
            g_free(text);
        }
        return -1;
    }
    return vips_region_region(out, in, &out->valid, out->valid.left, out->valid.top);
}

// A pass-through of in that sets watch->failed when in fails to produce pixels.
VImage watched(const VImage& in, DecodeWatch* watch) {
    VipsImage* out = vips_image_new();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in.get_image(), nullptr) != 0 ||
        vips_image_generate(out, vips_start_one, watch_generate, vips_stop_one, in.get_image(),
                            watch) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    return VImage(out);
}

VImage load_first_frame(const fs::path& path, SourceFormat format) {
    const std::string filename = path_to_utf8(path);
    return library_step(ImageErrorKind::unrecognised, [&] {
        // Sequential access streams the pixels through the resampler instead of decoding the
        // whole picture first; fail_on makes truncated and damaged data an error, not grey rows.
        if (format == SourceFormat::tiff) {
            return load_tiff(path, VIPS_ACCESS_SEQUENTIAL, VIPS_FAIL_ON_ERROR);
        }
        vips::VOption* options = VImage::option()
                                     ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                     ->set("fail_on", VIPS_FAIL_ON_ERROR);
        switch (format) {
            case SourceFormat::jpeg:
                return VImage::jpegload(filename.c_str(), options);
            case SourceFormat::png:
                return VImage::pngload(filename.c_str(), options);
            case SourceFormat::tiff:
            case SourceFormat::webp:
            case SourceFormat::bmp:
                break;
        }
        return VImage::webpload(filename.c_str(), options);
    });
}

}  // namespace

Source open_source(const fs::path& path) {
    Source source;
    if (is_bmp_file(path)) {
        source.bmp = read_bmp_header(path);
        return source;
    }
    const std::string filename = path_to_utf8(path);
    std::optional<SourceFormat> format = sniff_format(filename);
    // libvips only takes a TIFF once libtiff has read its first directory: a truncated one is
    // still a TIFF, and its decoder says what is wrong with it.
    const bool damaged_tiff = !format && has_tiff_signature(path);
    if (damaged_tiff) {
        format = SourceFormat::tiff;
    }
    if (!format) {
        throw ImageError(ImageErrorKind::unrecognised,
                         "not a BMP, JPEG, PNG, TIFF or WebP picture");
    }
    try {
        source.decoded = load_first_frame(path, *format);
    } catch (LibraryFailure& failure) {
        if (damaged_tiff) {
            failure.text = "damaged TIFF picture: " + failure.text;
        }
        throw;
    }
    source.image = library_step(ImageErrorKind::io,
                                [&] { return watched(source.decoded, source.watch.get()); });
    return source;
}

// Reloads every frame of the picture that plan_frames found, under the same watch.
void open_frames(Source& source, const fs::path& path, const FramePlan& plan) {
    source.image = VImage();
    source.decoded = library_step(ImageErrorKind::unrecognised,
                                  [&] { return load_frames(path, source.decoded, plan); });
    source.image = library_step(ImageErrorKind::io,
                                [&] { return watched(source.decoded, source.watch.get()); });
}

PixelSize stored_size(const Source& source) {
    if (source.bmp.found) {
        return {source.bmp.width, source.bmp.height};
    }
    return {source.image.width(), source.image.height()};
}

void decode_to_end(const fs::path& path, const FramePlan& plan, const std::atomic<bool>* cancel) {
    Source again = open_source(path);
    stop_on_cancel(again.decoded, cancel);
    if (plan.count > 1) {
        open_frames(again, path, plan);
        stop_on_cancel(again.decoded, cancel);
    }
    try {
        library_step(ImageErrorKind::io, [&] {
            // Every pixel in order, and none kept: the decoder runs as it would under a saver.
            const auto discard = [](VipsRegion*, VipsRect*, void*) { return 0; };
            if (vips_sink_disc(again.image.get_image(), discard, nullptr) != 0) {
                throw vips::VError();
            }
            return 0;
        });
    } catch (const LibraryFailure& failure) {
        throw decode_or(*again.watch, failure);
    }
    if (again.watch->failed) {
        throw decode_or(*again.watch, LibraryFailure{ImageErrorKind::io, ""});
    }
}

// The decoder's failure when it failed, else the step's own.
LibraryFailure decode_or(const DecodeWatch& watch, LibraryFailure step) {
    if (!watch.failed) {
        return step;
    }
    std::lock_guard<std::mutex> lock(watch.mutex);
    return LibraryFailure{ImageErrorKind::io, watch.message};
}

int orientation_of(const Source& source) {
    return source.bmp.found ? 1 : vips_image_get_orientation(source.image.get_image());
}

}  // namespace travik

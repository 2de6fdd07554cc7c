#include "shrink/picture/image.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <vips/vips8>

#include "shrink/errors.h"
#include "shrink/picture/bmp.h"
#include "shrink/picture/cielab_tiff.h"
#include "shrink/picture/encoders.h"
#include "shrink/picture/fit.h"
#include "shrink/picture/frame_marks.h"
#include "shrink/picture/frames.h"
#include "shrink/picture/library_errors.h"
#include "shrink/picture/library_stop.h"
#include "shrink/picture/library_threads.h"
#include "shrink/picture/png_palette.h"
#include "shrink/picture/resample.h"
#include "shrink/picture/source.h"
#include "shrink/platform.h"

namespace travik {

namespace {

using vips::VImage;

// Once armed (just before writing), removes the temporary file on every way out unless it was
// renamed into place; a file of that name that this call never wrote is left alone.
class TemporaryFile {
  public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    void arm() { armed_ = true; }
    ~TemporaryFile() {
        if (armed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return path_; }
    void release() { armed_ = false; }

  private:
    fs::path path_;
    bool armed_ = false;
};

ImageError system_error(const std::error_code& ec) {
    return ImageError(ImageErrorKind::io, ec.message());
}

ImageResult skipped(ImageResult result, PixelSize size,
                    std::optional<TextKey> reason = std::nullopt) {
    result.status = "skipped";
    result.old_size = size;
    result.new_size = size;
    result.skip_reason = reason;
    return result;
}

StripWork strip_work(const ImageOptions& options) {
    return StripWork{
        options.pool, options.cancel,
        options.strip_min_pixels != 0 ? options.strip_min_pixels : STRIPED_PNG_MIN_PIXELS};
}

ImageError too_large_to_decode(PixelSize stored) {
    return ImageError(ImageErrorKind::invalid_value,
                      "picture too large to decode: " + std::to_string(stored.width) + " x " +
                          std::to_string(stored.height) + " pixels, more than " +
                          std::to_string(MAX_DECODED_PIXELS));
}

// Resamples and encodes into the temporary file; a failure the decoder or a warning reported is
// thrown even when the library calls succeeded. False when the encoding was given up on
// reaching byte_limit bytes: the decoder may not have read the whole picture then.
bool write_resized(const Source& source, const fs::path& path, const Fit& fit,
                   const FramePlan& frames, TemporaryFile& temporary, unsigned palette_quality,
                   int lossy_quality, std::uint64_t byte_limit, const StripWork& strips,
                   const LibraryWarnings& warnings_before) {
    const std::atomic<bool>* cancel = strips.cancel;
    bool complete = true;
    try {
        const VImage resized = library_step(ImageErrorKind::invalid_value, [&] {
            // Colours first: a Lab or CMYK band must never be resampled as alpha.
            const VImage colours = in_device_colours(source.image, path);
            const auto width = static_cast<int>(fit.size.width);
            const auto height = static_cast<int>(fit.size.height);
            return frames.count > 1
                       ? upright_frames(colours, frames, fit.orientation, width, height)
                       : upright_resampled(colours, fit.orientation, width, height);
        });
        // A picture held in memory on the way (turned upright) is no longer read from the
        // source while it is encoded.
        stop_on_cancel(resized, cancel);
        temporary.arm();
        library_step(ImageErrorKind::io, [&] {
            complete =
                palette_quality != 0
                    ? encode_smallest_png(resized, temporary.path(), palette_quality, byte_limit,
                                          strips)
                    : encode_below(resized, temporary.path(), byte_limit, lossy_quality, strips);
            return 0;
        });
    } catch (const LibraryFailure& failure) {
        throw decode_or(*source.watch, failure);
    }
    // A decoder stopped in the middle may tell of it; decode_to_end tells the truth then.
    if (complete && source.watch->failed) {
        throw decode_or(*source.watch, LibraryFailure{ImageErrorKind::io, ""});
    }
    // A failure that libvips only warned about may have left part of the file unwritten.
    if (library_warnings() != warnings_before) {
        throw LibraryFailure{ImageErrorKind::io, ""};
    }
    return complete;
}

// Renames the temporary file over the picture when it is smaller; false, with it removed, if not.
// An encoding given up at old_bytes is not.
bool replace_if_smaller(TemporaryFile& temporary, const fs::path& path, std::uintmax_t old_bytes,
                        bool complete) {
    std::error_code ec;
    const std::uintmax_t new_bytes = complete ? fs::file_size(temporary.path(), ec) : old_bytes;
    if (ec) {
        throw system_error(ec);
    }
    if (new_bytes >= old_bytes) {
        temporary.release();
        if (!fs::remove(temporary.path(), ec) && ec) {
            throw system_error(ec);
        }
        return false;
    }
    fs::rename(temporary.path(), path, ec);
    if (ec) {
        throw system_error(ec);
    }
    temporary.release();
    return true;
}

int lossy_quality_for(const ImageOptions& options) {
    return options.lossy_quality == 0 ? JPEG_QUALITY
                                      : static_cast<int>(std::min(options.lossy_quality, 100U));
}

// One pass over the picture. Throws ImageError for picture failures of its own and
// LibraryFailure when a libvips call failed.
ImageResult attempt(const fs::path& path, const PictureLimit& limit, const ImageOptions& options,
                    std::uintmax_t old_bytes, ImageResult result) {
    const LibraryWarnings warnings_before = library_warnings();
    TemporaryFile temporary(resize_temporary_path(path));
    // In palette mode a PNG that fits is still tried at its own size.
    const std::string ext = lower_extension(path);
    const bool palette = options.png_palette_quality != 0 && ext == ".png";
    const int lossy_quality = lossy_quality_for(options);
    const bool lowered =
        lossy_quality < JPEG_QUALITY && (ext == ".jpg" || ext == ".jpeg" || ext == ".webp");
    PixelSize stored;
    Fit fit;
    bool complete = true;
    {
        Source source = open_source(path);
        stop_on_cancel(source.decoded, options.cancel);
        stop_on_cancel(source.image, options.cancel);
        stored = stored_size(source);
        const Verdict verdict = judge_size(orientation_of(source), stored, limit);
        const bool too_large = stored.width * stored.height > MAX_DECODED_PIXELS;
        if (verdict.fits && ((!palette && !lowered) || too_large)) {
            return skipped(std::move(result), stored);
        }
        if (too_large) {
            throw too_large_to_decode(stored);
        }
        const FramePlan frames =
            source.bmp.found ? FramePlan{} : plan_frames(path, source.decoded, path);
        if (frames.keep_reason) {
            return skipped(std::move(result), stored, frames.keep_reason);
        }
        if (frames.count > 1) {
            open_frames(source, path, frames);
        }
        if (source.bmp.found) {
            decode_bmp(path, source.bmp);
            source.image = bmp_image(source.bmp);
            stop_on_cancel(source.image, options.cancel);
        }
        fit = scaled_fit(upright_fit(orientation_of(source), stored), verdict.factor);
        complete = write_resized(source, path, fit, frames, temporary,
                                 palette ? options.png_palette_quality : 0, lossy_quality,
                                 old_bytes, strip_work(options), warnings_before);
        if (!complete && !source.bmp.found) {
            // Damage past the point where the encoding stopped fails the picture, as it would
            // have had the encoder read that far.
            source.image = VImage();
            source.decoded = VImage();
            decode_to_end(path, frames, options.cancel);
        }
        // Every image object is released here: a source still open would block the rename on
        // Windows.
    }
    // libjpeg only warns of corrupt data and fills the rest in; libvips tells of it as the
    // decoder closes, here.
    if (library_warnings().damaged != warnings_before.damaged) {
        throw LibraryFailure{ImageErrorKind::io, ""};
    }
    if (!replace_if_smaller(temporary, path, old_bytes, complete)) {
        return skipped(std::move(result), stored);
    }
    result.status = "resized";
    result.old_size = stored;
    result.new_size = fit.size;
    return result;
}

// A message never names the temporary file: the user knows the picture, not its scratch copy.
std::string without_temporary_name(std::string message, const fs::path& path) {
    const fs::path temporary = resize_temporary_path(path);
    const std::string picture_name = path_to_utf8(path.filename());
    for (const std::string& hidden :
         {path_to_utf8(temporary), path_to_utf8(temporary.filename())}) {
        for (std::size_t at = message.find(hidden); at != std::string::npos;
             at = message.find(hidden, at + picture_name.size())) {
            message.replace(at, hidden.size(), picture_name);
        }
    }
    return message;
}

ImageResult failed(ImageResult result, const std::string& message) {
    result.status = "failed";
    result.old_size = {};
    result.new_size = {};
    result.error = message.empty() ? "unknown picture error" : message;
    return result;
}

}  // namespace

// Declared in vips/vector.h, which needs liborc's own headers.
extern "C" void vips_vector_set_enabled(gboolean enabled);

void init_image_library() {
    static const bool started = [] {
        VIPS_INIT("travik");
        watch_library_warnings();
        // With the operation cache, a picture rewritten under the same name loads as the old one.
        vips_cache_set_max(0);
        // Decoders outside the supported formats (ImageMagick, PDF, SVG...) never run.
        vips_block_untrusted_set(TRUE);
        // The plain C paths, not the vector code liborc generates: that keeps the vertical
        // resampler's coefficients in 1/64 steps and moves pixels by up to 4 levels, and its
        // compiling and freeing raced in ORC's code allocator when pictures were resized side
        // by side (a crash in orc_code_chunk_merge). The resampler's own reduction is faster
        // than either, with the plain pixels.
        vips_vector_set_enabled(FALSE);
        // Named here so that every program starting the library links its thread-safety fixes.
        (void)vector_code_lock();
        // Set here, not from the environment: every setting lives in the program. Decoding and
        // encoding are serial, so more workers per picture mostly wait; pictures may also be
        // processed side by side.
        const unsigned cores = std::thread::hardware_concurrency();
        vips_concurrency_set(static_cast<int>(std::clamp(cores, 1U, 4U)));
        return true;
    }();
    (void)started;
}

bool is_resize_temporary(const fs::path& path) {
    const fs::path name = path.filename();
    if (!name.has_extension()) {
        return false;
    }
    const std::string stem = path_to_utf8(name.stem());
    return stem.size() > RESIZE_TMP_MARK.size() && stem.ends_with(RESIZE_TMP_MARK);
}

fs::path resize_temporary_path(const fs::path& path) {
    fs::path temporary = path.parent_path() / path.stem();
    temporary += path_from_utf8(RESIZE_TMP_MARK);
    temporary += path.extension();
    return temporary;
}

ImageResult resize_one_image(const fs::path& path, std::int64_t max_width, std::int64_t max_height,
                             const ImageOptions& options) {
    return resize_one_image(path, PictureLimit{max_width, max_height, std::nullopt}, options);
}

ImageResult resize_one_image(const fs::path& path, const PictureLimit& limit,
                             const ImageOptions& options) {
    const std::uintmax_t old_bytes = fs::file_size(path);
    ImageResult result;
    result.name = path_to_utf8(path.filename());
    try {
        const auto shared = library_gate().shared();
        return attempt(path, limit, options, old_bytes, result);
    } catch (const LibraryFailure&) {
        // Run again alone below, to read a message that no other picture wrote into.
    } catch (const std::bad_alloc&) {
        // Perhaps only while other pictures held memory: alone below, it may fit.
    } catch (const ImageError& error) {
        throw_if_cancelled(options.cancel);
        return failed(std::move(result), without_temporary_name(error.what(), path));
    }
    throw_if_cancelled(options.cancel);
    const auto alone = library_gate().alone();
    vips_error_clear();
    struct ClearAfter {
        ~ClearAfter() { vips_error_clear(); }
    } clear_after;
    const LibraryWarnings warnings_before = library_warnings();
    try {
        try {
            return attempt(path, limit, options, old_bytes, result);
        } catch (const LibraryFailure& failure) {
            // Alone, every warning is this picture's; a failed allocation is the reason even
            // where libvips then reported something else.
            if (library_warnings().memory != warnings_before.memory) {
                throw ImageError(ImageErrorKind::io, std::string(NOT_ENOUGH_MEMORY));
            }
            std::string text = failure.text.empty() ? take_library_error() : failure.text;
            if (library_warnings().damaged != warnings_before.damaged) {
                throw ImageError(ImageErrorKind::io,
                                 text.empty() ? "damaged picture" : "damaged picture: " + text);
            }
            throw ImageError(failure.kind, text.empty() ? "the image library failed" : text);
        } catch (const std::bad_alloc&) {
            throw ImageError(ImageErrorKind::io, std::string(NOT_ENOUGH_MEMORY));
        }
    } catch (const ImageError& error) {
        throw_if_cancelled(options.cancel);
        return failed(std::move(result), without_temporary_name(error.what(), path));
    }
}

void save_resized_image(const VImage& image, const fs::path& path) {
    try {
        encode(image, path);
    } catch (const vips::VError&) {
        const std::string message = take_library_error();
        throw ImageError(ImageErrorKind::io, message.empty() ? "encoding failed" : message);
    }
}

}  // namespace travik

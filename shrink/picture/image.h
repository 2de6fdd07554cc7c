// Downsizing one picture file in place.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "texts/texts.h"

namespace vips {
class VImage;
}

namespace travik {

class WorkerPool;

namespace fs = std::filesystem;

inline constexpr int JPEG_QUALITY = 90;

// Picture extensions the job processes, compared with the lower-cased extension.
inline constexpr std::array<std::string_view, 7> SUPPORTED_IMAGES = {
    ".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};

// Marks the per-picture temporary file ("image3.__resize_tmp__.png").
inline constexpr std::string_view RESIZE_TMP_MARK = ".__resize_tmp__";

// The most pixels a picture may have for it to be decoded: 16383 x 16383, the largest WebP and
// well above any camera. A header that declares more (a few bytes can declare 100000 x 100000) is
// refused before a single pixel is decoded; such a picture is still skipped when it fits.
inline constexpr std::int64_t MAX_DECODED_PIXELS = std::int64_t{16383} * 16383;

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Choices beyond the size limits; default-constructed, the pictures come out as they always did.
struct ImageOptions {
    // 0: PNG pictures keep the lossless encoding. 1 to 100: a PNG that is re-encoded is saved as
    // an 8-bit palette PNG quantised at this quality, and a PNG that fits the limits is tried at
    // its own size; a palette version below PNG_PALETTE_MIN_PSNR is saved lossless instead.
    unsigned png_palette_quality = 0;
    // Once true (set from any thread), the image library stops working on the picture at its
    // next tile and resize_one_image throws JobInterrupted; the picture stays as it was.
    const std::atomic<bool>* cancel = nullptr;
    // 0: JPEG and WebP pictures at JPEG_QUALITY. Below it: they are encoded at this quality, and
    // one that fits the limits is tried at its own size (keeping it only when smaller).
    unsigned lossy_quality = 0;
    // The workers that a large picture's encoding may share its work with (the job's, on which
    // the picture itself runs); none: all on the picture's own thread.
    WorkerPool* pool = nullptr;
    // From how many pixels a lossless PNG is written in strips shared out on pool; 0: from
    // STRIPED_PNG_MIN_PIXELS (shrink/picture/png_strips.h).
    std::int64_t strip_min_pixels = 0;
};

// The palette quality when none is asked for.
inline constexpr unsigned PNG_PALETTE_DEFAULT_QUALITY = 90;

// The least peak signal-to-noise ratio, in decibels against the lossless picture, that a palette
// version may have; below it, text edges and photos show banding.
inline constexpr double PNG_PALETTE_MIN_PSNR = 38.0;

struct ImageResult {
    std::string status;  // "resized", "skipped" or "failed"
    std::string name;    // file name with extension, without folder
    PixelSize old_size;  // "resized" and "skipped"
    PixelSize new_size;  // "resized" and "skipped"; equal to old_size when skipped
    std::string error;   // "failed" only
    // "skipped" only: why a picture that would have been re-encoded was left as it is (its frames
    // could not all be kept); none for a picture that fits or whose new file was not smaller.
    std::optional<TextKey> skip_reason{};
};

// Starts the image library for this process; call once before any thread uses it. Safe to call
// again.
void init_image_library();

// Whether a file name is one of the per-picture temporary files: its stem ends with
// RESIZE_TMP_MARK and an extension follows ("image3.__resize_tmp__.png").
bool is_resize_temporary(const fs::path& path);

// The temporary file that resize_one_image writes beside the picture at path.
fs::path resize_temporary_path(const fs::path& path);

// Scales the picture at path to fit max_width x max_height when it is larger, keeps the new
// encoding only when it is smaller, and reports the outcome. Picture failures come back as
// "failed"; failing to read the file's size, and failures of other kinds, are thrown (and
// JobInterrupted once options.cancel is true).
// Safe to call for different pictures on several threads at once; each failure carries the
// message of its own picture.
ImageResult resize_one_image(const fs::path& path, std::int64_t max_width, std::int64_t max_height,
                             const ImageOptions& options = {});

// What one picture is downsized to. Without a shown size, the box alone, exactly as above. With
// one (the pixels it needs where the workbook shows it), its upright size is scaled by
// min(1, the box's factor, the larger of shown width / width and shown height / height): never
// enlarged, and never smaller than shown on either side.
struct PictureLimit {
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
    std::optional<PixelSize> shown;
};

ImageResult resize_one_image(const fs::path& path, const PictureLimit& limit,
                             const ImageOptions& options = {});

// Writes image to path with the encoder and settings that the path's extension selects.
// Throws ImageError when encoding fails.
void save_resized_image(const vips::VImage& image, const fs::path& path);

}  // namespace travik

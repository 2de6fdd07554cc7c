// Downsizing one picture file in place.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vips {
class VImage;
}

namespace travik {

namespace fs = std::filesystem;

inline constexpr int JPEG_QUALITY = 90;

// Picture extensions the job processes, compared with the lower-cased extension.
inline constexpr std::array<std::string_view, 7> SUPPORTED_IMAGES = {
    ".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};

// Marks the per-picture temporary file ("image3.__resize_tmp__.png").
inline constexpr std::string_view RESIZE_TMP_MARK = ".__resize_tmp__";

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct ImageResult {
    std::string status;  // "resized", "skipped" or "failed"
    std::string name;    // file name with extension, without folder
    PixelSize old_size;  // "resized" and "skipped"
    PixelSize new_size;  // "resized" and "skipped"; equal to old_size when skipped
    std::string error;   // "failed" only
};

// Starts the image library for this process; call once before any thread uses it. Safe to call
// again.
void init_image_library();

// Whether a file name is one of the per-picture temporary files.
bool is_resize_temporary(const fs::path& path);

// Scales the picture at path to fit max_width x max_height when it is larger, keeps the new
// encoding only when it is smaller, and reports the outcome. Picture failures come back as
// "failed"; failing to read the file's size, and failures of other kinds, are thrown.
ImageResult resize_one_image(const fs::path& path, std::int64_t max_width,
                             std::int64_t max_height);

// Writes image to path with the encoder and settings that the path's extension selects.
// Throws ImageError when encoding fails.
void save_resized_image(const vips::VImage& image, const fs::path& path);

}  // namespace travik

// Large lossless PNGs written by the program itself: the rows are filtered as libpng filters
// them, cut into strips, and the strips deflated side by side on the job's workers, so that the
// slowest single step of a screenshot (zlib at level 9 on one core) spreads over all cores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <vips/vips8>

namespace travik {

namespace fs = std::filesystem;

class WorkerPool;

// Pictures from this size on are written in strips. Below it a picture takes too little time to
// gain while others run beside it, and the files stay libvips' own: a workbook's packing squeezes
// libpng's long Deflate blocks over repeating rows a little further than the strips' shorter ones.
inline constexpr std::int64_t STRIPED_PNG_MIN_PIXELS = 2'000'000;

// The same for the last pictures of a job, which run on while the workers come free one by one:
// there a picture of a screenshot's size is worth sharing out.
inline constexpr std::int64_t LAST_STRIPED_PNG_MIN_PIXELS = 1'000'000;

// What the strips of one picture run on, and what stops them.
struct StripWork {
    WorkerPool* pool = nullptr;  // none: one strip after another on the calling thread
    // Once true, no further strip starts and the writer throws vips::VError.
    const std::atomic<bool>* cancel = nullptr;
    std::int64_t min_pixels = STRIPED_PNG_MIN_PIXELS;  // from how many pixels a picture takes them
};

// The filtered bytes of one strip. Fixed, so that the file is the same whatever the number of
// cores; each strip's deflate is primed with the 32 KB before it, so the cut costs a few bytes.
inline constexpr std::size_t PNG_STRIP_BYTES = std::size_t{256} * 1024;

// Whether write_png_in_strips writes image as libvips would: 8 bits, one to four bands as grey
// or sRGB, no colour profile and no palette to keep, and at least min_pixels.
bool writes_in_strips(const vips::VImage& image, std::int64_t min_pixels = STRIPED_PNG_MIN_PIXELS);

// Writes image as libvips' saver writes it at zlib level 9 with every filter tried: the same
// filter for each row, the same chunks (IHDR, pHYs, IDAT in 8 KB pieces, IEND), its Deflate cut
// into strips of strip_bytes (a single strip gives libvips' bytes exactly). The strips run on
// work's pool and on the calling thread; the bytes are the same either way. False, with the
// file left empty, when it would take byte_limit bytes or more. Throws vips::VError (the
// library's message when the file cannot be made or written) and std::bad_alloc.
bool write_png_in_strips(const vips::VImage& image, const fs::path& path, std::uint64_t byte_limit,
                         const StripWork& work, std::size_t strip_bytes = PNG_STRIP_BYTES);

}  // namespace travik

// Opening one picture from a workbook: its format sniffed from its bytes, its decoder watched so
// that a failure inside it is never lost, and every frame reloaded where all are kept.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <vips/vips8>

#include "shrink/picture/bmp.h"
#include "shrink/picture/frames.h"
#include "shrink/picture/image.h"
#include "shrink/picture/library_errors.h"

namespace travik {

// Records the decoder's failure where it leaves the decoder: libvips 8.14 can lose it further
// down (black rows, a successful save), and the encoder's later message reads as a disk problem.
struct DecodeWatch {
    std::atomic<bool> failed{false};
    mutable std::mutex mutex;
    std::string message;
};

// The opened picture. For BMP the decoded pixels live in bmp and image points into them, so
// image is declared after bmp and released before it; decoded keeps the decoder's own image
// alive under the watch.
struct Source {
    BmpPixels bmp;
    std::unique_ptr<DecodeWatch> watch = std::make_unique<DecodeWatch>();
    vips::VImage decoded;
    vips::VImage image;
};

// Opens the picture at path by what its bytes say it is; throws ImageError or LibraryFailure.
Source open_source(const fs::path& path);

// Reloads every frame of the picture that plan_frames found, under the same watch.
void open_frames(Source& source, const fs::path& path, const FramePlan& plan);

PixelSize stored_size(const Source& source);

// Decodes the picture at path again, every frame of plan, to its last pixel, throwing what the
// decoder fails with (ImageError or LibraryFailure): for a picture whose encoding stopped early.
void decode_to_end(const fs::path& path, const FramePlan& plan, const std::atomic<bool>* cancel);

// The decoder's failure when it failed, else the step's own.
LibraryFailure decode_or(const DecodeWatch& watch, LibraryFailure step);

// The EXIF orientation (1 to 8); 1 for BMP.
int orientation_of(const Source& source);

}  // namespace travik

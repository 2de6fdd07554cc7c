// Pictures of several frames: animated PNG and WebP, multi-page TIFF, JPEG carrying further
// pictures. Every frame is resized, or the picture is left as it is; a frame is never dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <vips/vips8>

#include "texts/texts.h"

namespace travik {

namespace fs = std::filesystem;

// The most frames that are resized one by one; a picture with more is left as it is.
inline constexpr int MAX_RESIZED_FRAMES = 256;

// The most bytes that the decoded frames of an animated WebP may take: its decoder delivers
// frames only in order, so they are held in memory to be resized one by one.
inline constexpr std::uint64_t MAX_FRAMES_IN_MEMORY = std::uint64_t{256} << 20;

// How the frames of one picture are handled.
struct FramePlan {
    int count = 1;                         // frames to resize, all of the same size
    bool in_memory = false;                // decoded at once before they are resized
    std::optional<TextKey> keep_reason{};  // set: leave the picture unchanged, for this reason
};

// Plans the picture at path, opened as first (its first frame, as a libvips loader gave it),
// that is to be written with the encoder that target's extension selects. Animated WebP saved as
// WebP and multi-page TIFF saved as TIFF keep every frame; every other picture of several frames
// (animated PNG, JPEG with further pictures, frames for an encoder of one frame) is kept as it
// is. One frame: count 1 and no reason.
FramePlan plan_frames(const fs::path& path, const vips::VImage& first, const fs::path& target);

// All plan.count frames of the picture at path, one above the other (page-height set), decoded
// as the loader of first decodes them. Throws vips::VError.
vips::VImage load_frames(const fs::path& path, const vips::VImage& first, const FramePlan& plan);

// Every frame of frames (one above the other) resampled and turned upright like one picture
// (upright_resampled) to new_width x new_height, joined again with the frame timing and loop
// count kept, for an encoder that writes each frame. Throws vips::VError.
vips::VImage upright_frames(const vips::VImage& frames, const FramePlan& plan, int orientation,
                            int new_width, int new_height);

}  // namespace travik

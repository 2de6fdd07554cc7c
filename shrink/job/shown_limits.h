// The shown-size mode of a job: each picture's limit from where it is shown, and the note its
// log line ends with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shrink/picture/image.h"
#include "shrink/shown/shown.h"

namespace travik {

namespace fs = std::filesystem;

class KeptParts;

// The resolutions a job may size pictures for, in pixels per inch.
inline constexpr unsigned MIN_PPI = 50;
inline constexpr unsigned MAX_PPI = 600;

struct ShownPicture {
    PictureShown shown;
    PictureLimit limit;
};

// For each picture (files directly in work's xl/media), where the workbook extracted at work
// shows it and the limit that follows: the pixels it needs at ppi, capped by the box; the box
// alone when it has no size to trust. The parts are read on pool's workers when given, and
// from kept when given (the places and bytes of the extraction) instead of the folders.
std::vector<ShownPicture> shown_pictures(const fs::path& work, const std::vector<fs::path>& pictures,
                                         std::int64_t max_width, std::int64_t max_height,
                                         unsigned ppi, WorkerPool* pool = nullptr,
                                         const KeptParts* kept = nullptr);

// The limit for a picture shown as shown: the box alone unless it has a shown size.
PictureLimit shown_limit(const PictureShown& shown, std::int64_t max_width,
                         std::int64_t max_height, unsigned ppi);

// What a log line says after the sizes, in the current language: "(shown 8.0 × 6.0 cm)", or
// why the box alone sized it.
std::string shown_note(const PictureShown& shown);

}  // namespace travik

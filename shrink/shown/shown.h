// Where each picture of xl/media is shown in the workbook, and how large: the largest size over
// every place that uses it, or why it has no size to trust (then it is sized by the box alone).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "shrink/shown/package.h"
#include "shrink/shown/sheet_metrics.h"

namespace travik {

class WorkerPool;

enum class ShownStatus {
    shown,         // every use has a size: extent is the largest over them
    unused,        // nothing in the workbook shows it
    unknown_size,  // a use without a size to trust: a background, a tiled fill, a cell picture
    unreadable,    // a part on the way to it could not be read
};

struct PictureShown {
    ShownStatus status = ShownStatus::unused;
    Extent extent;  // the picture's full size as shown, in EMU, when shown
};

struct ShownScan {
    // Key: the picture's part name as a PartKey ("xl/media/image1.png").
    std::map<PartKey, PictureShown> pictures;
    // Set when the package itself or a part's relationships could not be read: every picture
    // is then unreadable.
    std::string failure;

    PictureShown find(const PartKey& picture) const;
};

// Reads the drawings, charts, VML drawings and worksheets of the extracted workbook at root, the
// many small parts side by side on pool's workers when given. The workbook's content never makes
// it throw; a part it cannot read only takes the size of the pictures that part shows, but a
// relationship part it cannot read takes every picture's, since which it names is unknown.
ShownScan find_shown_sizes(const fs::path& root, WorkerPool* pool = nullptr);
// The same on the parts as the extraction placed them, some with their bytes kept in memory,
// without listing the folders.
ShownScan find_shown_sizes(PartList parts, WorkerPool* pool = nullptr);

// The pixels a picture shown at extent needs at ppi pixels per inch, each side rounded up.
struct ShownPixels {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
ShownPixels pixels_at(const Extent& extent, unsigned ppi);

// A side in centimetres with one decimal ("8.0").
std::string centimetres(std::int64_t emu);

}  // namespace travik

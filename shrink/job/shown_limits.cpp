/*
 * Turns where a workbook shows each picture into a pixel limit and a log note. One scan of the
 * workbook serves the whole list; each picture is looked up in it by part name, and the status
 * found decides both whether a pixel size joins the box in the limit and which text the note gets.
 */
#include "shrink/job/shown_limits.h"

#include <algorithm>

#include "shrink/job/kept_parts.h"
#include "shrink/platform.h"
#include "texts/texts.h"

namespace travik {

PictureLimit shown_limit(const PictureShown& shown, std::int64_t max_width,
                         std::int64_t max_height, unsigned ppi) {
    PictureLimit limit{max_width, max_height, {}};
    if (shown.status == ShownStatus::shown) {
        const ShownPixels needed = pixels_at(shown.extent, ppi);
        limit.shown = PixelSize{needed.width, needed.height};
    }
    return limit;
}

std::vector<ShownPicture> shown_pictures(const fs::path& work, const std::vector<fs::path>& pictures,
                                         std::int64_t max_width, std::int64_t max_height,
                                         unsigned ppi, WorkerPool* pool,
                                         const KeptParts* kept) {
    // A ppi of 30 becomes 50 and 1200 becomes 600. shown_limit does not clamp, so its direct
    // callers get the value they pass.
    ppi = std::clamp(ppi, MIN_PPI, MAX_PPI);
    const ShownScan scan =
        kept != nullptr ? find_shown_sizes(kept->parts(), pool) : find_shown_sizes(work, pool);
    std::vector<ShownPicture> out;
    out.reserve(pictures.size());
    for (const fs::path& picture : pictures) {
        // Only the file name counts: a picture ending in image1.png is looked up under the key of
        // xl/media/image1.png, whatever folder precedes it.
        const PictureShown shown =
            scan.find(part_key("xl/media/" + path_to_utf8(picture.filename())));
        // One entry per picture, so out[i] belongs to pictures[i].
        out.push_back({shown, shown_limit(shown, max_width, max_height, ppi)});
    }
    return out;
}

std::string shown_note(const PictureShown& shown) {
    switch (shown.status) {
        case ShownStatus::shown:
            return fill(t(TextKey::log_shown), {{"width", centimetres(shown.extent.width)},
                                                {"height", centimetres(shown.extent.height)}});
        case ShownStatus::unused:
            return t(TextKey::log_box_unused);
        case ShownStatus::unknown_size:
            return t(TextKey::log_box_unknown);
        case ShownStatus::unreadable:
            break;
    }
    return t(TextKey::log_box_unreadable);
}

}  // namespace travik

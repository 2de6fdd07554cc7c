/*
 * Finds the largest size at which a workbook's pictures are shown, or records that no size can be
 * relied on. scan_package builds the Package and runs a Scanner over it, which sorts the referring
 * parts by content type, reads drawings on the workers, then charts, chart drawings and VML on its
 * own thread. Frame sizes pass through frames_ from drawings to charts and on to chart drawings,
 * so those steps must keep their order. Uses of pictures meet in Verdicts, where the least certain
 * one decides. ShownScan::find answers from the result, and pixels_at and centimetres convert its
 * lengths.
 */
#include "shrink/shown/shown.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shrink/shown/chart.h"
#include "shrink/shown/drawing.h"
#include "shrink/shown/parallel.h"
#include "shrink/shown/vml.h"

namespace travik {

namespace {

constexpr std::string_view MEDIA = "xl/media/";

// Only parts directly in the folder count: xl/media/image1.png does, xl/media/a/image1.png does
// not.
bool is_media(const PartKey& part) {
    return part.starts_with(MEDIA) && part.find('/', MEDIA.size()) == std::string::npos;
}

// The uses of pictures as they are found, merged into one verdict per picture.
class Verdicts {
  public:
    // The map lookup makes a default entry for a new picture, so seen_ tells a first use, taken as
    // it is, from a later one to merge. An extent is kept only with the status shown.
    void add(const PartKey& picture, ShownStatus status, const Extent& extent = {}) {
        PictureShown& shown = pictures_[picture];
        if (!seen_.insert(picture).second) {
            merge(shown, status, extent);
            return;
        }
        shown = {status, status == ShownStatus::shown ? extent : Extent{}};
    }
    // Moves the map out, so it is the last call made on the verdicts.
    std::map<PartKey, PictureShown> take() { return std::move(pictures_); }

  private:
    // How much a status outweighs the others. One use without a reliable size may be the largest
    // of all, so it must win over any number of measured ones.
    static int rank(ShownStatus status) {
        switch (status) {
            case ShownStatus::unused:
                return 0;
            case ShownStatus::shown:
                return 1;
            case ShownStatus::unknown_size:
                return 2;
            case ShownStatus::unreadable:
                break;
        }
        return 3;
    }
    // Shown, then unknown_size, then shown again ends as unknown_size without an extent: a lower
    // rank never brings a size back, and an equal rank changes nothing unless both are shown.
    static void merge(PictureShown& shown, ShownStatus status, const Extent& extent) {
        if (status == ShownStatus::shown && shown.status == ShownStatus::shown) {
            shown.extent = larger(shown.extent, extent);
        } else if (rank(status) > rank(shown.status)) {
            shown = {status, {}};
        }
    }
    std::map<PartKey, PictureShown> pictures_;
    std::set<PartKey> seen_;
};

// Made for a single run: the lists filled by classify_sources drive the later steps, and take
// empties the verdicts at the end.
class Scanner {
  public:
    Scanner(const Package& package, WorkerPool* pool) : package_(package), pool_(pool) {}

    std::map<PartKey, PictureShown> run() {
        classify_sources();
        scan_drawings();
        // Charts before their own drawings, which take the chart's frame.
        for (const std::string_view type : {CHART_TYPE, CHART_DRAWING_TYPE}) {
            // The set holds charts and chart drawings together; the content type picks those of
            // the current round.
            for (const PartKey& chart : charts_) {
                if (package_.content_type(chart) == type) {
                    scan_chart(chart);
                }
            }
        }
        for (const PartKey& vml : vmls_) {
            scan_vml(vml);
        }
        return verdicts_.take();
    }

  private:
    const std::vector<Relationship>* relationships_of(const PartKey& source) const {
        const auto found = package_.relationships().find(source);
        return found == package_.relationships().end() ? nullptr : &found->second;
    }

    // The first relationship with the id wins; null when the source has none. The pointer leads
    // into the package, so it stays good as long as the package does.
    const PartKey* target_of(const PartKey& source, const std::string& id) const {
        if (const std::vector<Relationship>* list = relationships_of(source)) {
            for (const Relationship& relationship : *list) {
                if (relationship.id == id) {
                    return &relationship.target;
                }
            }
        }
        return nullptr;
    }

    // Every part that refers to a picture or to a chart, by what the part is.
    void classify_sources() {
        for (const auto& [source, list] : package_.relationships()) {
            const std::string_view type = package_.content_type(source);
            for (const Relationship& relationship : list) {
                const std::string_view target_type = package_.content_type(relationship.target);
                if (type == WORKSHEET_TYPE || type == MACRO_WORKSHEET_TYPE) {
                    // Recorded before the filter below, which would skip a worksheet's link to its
                    // drawing, since a drawing is neither a picture nor a chart. Other targets of
                    // the sheet are recorded too, but only drawings are looked up.
                    sheets_of_.emplace(relationship.target, &source);
                }
                if (!is_media(relationship.target) && target_type != CHART_TYPE &&
                    target_type != CHART_DRAWING_TYPE) {
                    continue;
                }
                if (type == DRAWING_TYPE) {
                    // The map gives each source once: only its own uses come one after another.
                    if (drawings_.empty() || drawings_.back() != &source) {
                        drawings_.push_back(&source);
                    }
                } else if (type == CHART_TYPE || type == CHART_DRAWING_TYPE) {
                    charts_.insert(source);
                } else if (type == VML_TYPE) {
                    vmls_.insert(source);
                } else if (is_media(relationship.target)) {
                    // A picture used by any other kind of part, a worksheet itself for one, has no
                    // reader here that could tell its size.
                    verdicts_.add(relationship.target, ShownStatus::unknown_size);
                }
            }
        }
    }

    // Every picture and chart the part refers to takes status.
    void mark_targets(const PartKey& source, ShownStatus status) {
        if (const std::vector<Relationship>* list = relationships_of(source)) {
            for (const Relationship& relationship : *list) {
                if (is_media(relationship.target)) {
                    verdicts_.add(relationship.target, status);
                } else {
                    // scan_chart finds this mark and passes it on to the chart's own targets, so
                    // an unreadable drawing also reaches the pictures inside its charts.
                    frames_[relationship.target].unreadable = true;
                }
            }
        }
    }

    // The metrics of every worksheet showing the drawing; nothing when one cannot be read.
    std::optional<std::vector<SheetMetrics>> sheet_metrics(const PartKey& drawing,
                                                           const DrawingContents& contents) const {
        std::vector<SheetMetrics> out;
        // The rows down to the lowest cell anchor's end; none without cell anchors.
        std::int64_t rows = 0;
        // Markers count rows from 0 and the reader from 1: an anchor ending in row 9 asks for rows
        // up to number 10.
        for (const DrawingAnchor& anchor : contents.anchors) {
            if (anchor.kind == AnchorKind::two_cell) {
                rows = std::max({rows, anchor.from.row + 1, anchor.to.row + 1});
            }
        }
        const bool cells = rows > 0;
        const auto [first, last] = sheets_of_.equal_range(drawing);
        if (cells) {
            // One drawing may hang on several sheets with different cell sizes. If one of them
            // cannot be read, the picture might be largest there, so the whole answer is given up.
            for (auto shown_on = first; shown_on != last; ++shown_on) {
                const PartSource* file = package_.file(*shown_on->second);
                out.emplace_back();
                if (!file || !out.back().read(*file, rows).empty()) {
                    return std::nullopt;
                }
            }
        }
        if (out.empty()) {
            out.emplace_back();  // not shown on a worksheet, or no cell anchors: the defaults
        }
        return out;
    }

    // A width of 0 on one sheet makes the whole result empty, even if another sheet gave 1228725:
    // the callers take width 0 as an unknown size, not as a small one.
    Extent largest_on(const DrawingUse& use, const DrawingContents& contents,
                      const std::vector<SheetMetrics>& sheets) const {
        Extent out;
        for (const SheetMetrics& metrics : sheets) {
            const Extent extent = shown_extent(use, contents, metrics);
            if (extent.width == 0) {
                return {};
            }
            out = larger(out, extent);
        }
        return out;
    }

    // What one drawing says, read on any thread; a zero extent has no size to trust.
    struct DrawingFindings {
        bool unreadable = false;
        // The targets are the package's own keys: tens of thousands of findings copy no name.
        std::vector<std::pair<const PartKey*, Extent>> pictures;
        std::vector<std::pair<const PartKey*, Extent>> frames;
    };

    // Runs on several workers at once, so it is const and only reads: the package, and sheets_of_,
    // which classify_sources has finished filling by then. What it learns goes back in its result.
    DrawingFindings read_drawing_part(const PartKey& drawing) const {
        DrawingFindings out;
        DrawingContents contents;
        const PartSource* file = package_.file(drawing);
        if (!file || !read_drawing_file(*file, contents).empty()) {
            out.unreadable = true;
            return out;
        }
        const std::optional<std::vector<SheetMetrics>> sheets = sheet_metrics(drawing, contents);
        if (!sheets) {
            out.unreadable = true;
            return out;
        }
        // Uses whose id leads nowhere, or to something other than a picture, are passed over.
        for (const DrawingUse& use : contents.uses) {
            const PartKey* target = target_of(drawing, use.id);
            if (target != nullptr && is_media(*target)) {
                out.pictures.emplace_back(target, largest_on(use, contents, *sheets));
            }
        }
        // Frames hold other parts, such as charts; their size is needed later, when scan_chart
        // measures what lies inside them.
        for (const DrawingUse& frame : contents.frames) {
            if (const PartKey* target = target_of(drawing, frame.id)) {
                out.frames.emplace_back(target, largest_on(frame, contents, *sheets));
            }
        }
        return out;
    }

    // The workers only read; verdicts_ and frames_ are changed here on the calling thread after
    // all have finished, so they need no lock. found[i] belongs to drawings[i].
    void scan_drawings() {
        const std::vector<const PartKey*>& drawings = drawings_;
        const std::vector<DrawingFindings> found = read_side_by_side<DrawingFindings>(
            drawings, pool_, [this](const PartKey* drawing) { return read_drawing_part(*drawing); });
        for (std::size_t i = 0; i < drawings.size(); ++i) {
            if (found[i].unreadable) {
                mark_targets(*drawings[i], ShownStatus::unreadable);
                continue;
            }
            for (const auto& [target, extent] : found[i].pictures) {
                verdicts_.add(*target, extent.width == 0 ? ShownStatus::unknown_size
                                                         : ShownStatus::shown,
                              extent);
            }
            for (const auto& [target, extent] : found[i].frames) {
                add_frame(*target, extent);
            }
        }
    }

    // One use without a size marks the frame unknown for good: sizes from other uses are still
    // merged, but scan_chart no longer relies on them.
    void add_frame(const PartKey& part, const Extent& extent) {
        Frame& frame = frames_[part];
        if (extent.width == 0) {
            frame.unknown = true;
        } else {
            frame.extent = larger(frame.extent, extent);
        }
    }

    void scan_chart(const PartKey& chart) {
        // A chart that no drawing framed gets an empty entry here; its width of 0 makes framed
        // false, and its pictures end as unknown_size.
        const Frame frame = frames_[chart];
        std::vector<DrawingUse> uses;
        const PartSource* file = package_.file(chart);
        if (frame.unreadable || !file || !read_chart_file(*file, uses).empty()) {
            mark_targets(chart, ShownStatus::unreadable);
            return;
        }
        const bool framed = !frame.unknown && frame.extent.width > 0;
        for (const DrawingUse& use : uses) {
            const PartKey* target = target_of(chart, use.id);
            if (target == nullptr) {
                continue;
            }
            // A use covers a share of the frame: a frame 3000000 wide with stretch_x 0.5 gives
            // 1500000. Without a trusted use and a known frame the extent stays empty, which the
            // branches below read as no size.
            const Extent extent =
                use.trusted && framed
                    ? Extent{scaled_side(frame.extent.width, use.stretch_x),
                             scaled_side(frame.extent.height, use.stretch_y)}
                    : Extent{};
            if (is_media(*target)) {
                verdicts_.add(*target, extent.width == 0 ? ShownStatus::unknown_size
                                                          : ShownStatus::shown,
                              extent);
            } else {
                // Hands the size on to a chart drawing, which is scanned in the second round of
                // run and measures its own pictures against it.
                add_frame(*target, extent);
            }
        }
    }

    void scan_vml(const PartKey& vml) {
        std::vector<VmlUse> uses;
        const PartSource* file = package_.file(vml);
        if (!file || !read_vml_file(*file, uses).empty()) {
            mark_targets(vml, ShownStatus::unreadable);
            return;
        }
        // The size comes with the use itself, so neither sheet metrics nor frames are needed. The
        // extent of an untrusted use is passed along, but Verdicts drops it.
        for (const VmlUse& use : uses) {
            const PartKey* target = target_of(vml, use.id);
            if (target != nullptr && is_media(*target)) {
                verdicts_.add(*target, use.trusted ? ShownStatus::shown : ShownStatus::unknown_size,
                              use.extent);
            }
        }
    }

    // Rounds up, so a side is not made too short. The negated test also catches a factor that is
    // not a number, and the limit of 2^40 EMU, about 1.2 million inches, keeps the conversion to
    // an integer in range. A width of 0 then counts as no size.
    static std::int64_t scaled_side(std::int64_t side, double factor) {
        const double value = std::ceil(static_cast<double>(side) * factor);
        if (!(value > 0.0) || value > static_cast<double>(std::int64_t{1} << 40)) {
            return 0;
        }
        return static_cast<std::int64_t>(value);
    }

    // What is known of the place a chart or chart drawing is shown in, merged over the uses found
    // so far.
    struct Frame {
        Extent extent;
        bool unknown = false;     // a frame without a size
        bool unreadable = false;  // the part showing it could not be read
    };

    const Package& package_;
    WorkerPool* pool_;
    Verdicts verdicts_;
    // Keys and targets as the package holds them, which outlives the scanner.
    std::vector<const PartKey*> drawings_;
    std::set<PartKey> charts_;
    std::set<PartKey> vmls_;
    std::unordered_multimap<std::string_view, const PartKey*> sheets_of_;  // drawing -> sheet
    std::map<PartKey, Frame> frames_;
};

}  // namespace

// A failed scan makes every picture unreadable, whether it is in the map or not, so a caller
// cannot take a missing entry for an unused picture.
PictureShown ShownScan::find(const PartKey& picture) const {
    if (!failure.empty()) {
        return {ShownStatus::unreadable, {}};
    }
    const auto found = pictures.find(picture);
    return found == pictures.end() ? PictureShown{} : found->second;
}

namespace {

template <typename Source>
ShownScan scan_package(Source&& source, WorkerPool* pool) {
    ShownScan scan;
    try {
        auto package = std::make_shared<const Package>(std::forward<Source>(source), pool);
        // A single unreadable relationships part fails the whole scan; the message names the first
        // one only.
        if (!package->unreadable().empty()) {
            // Which pictures that part shows went with its relationships, and any of them may be
            // shown larger there than anywhere else: no size found is one to trust.
            const auto& [part, reason] = *package->unreadable().begin();
            scan.failure = "the relationships of /" + part + " could not be read: " + reason;
            return scan;
        }
        auto scanner = std::make_shared<Scanner>(*package, pool);
        scan.pictures = scanner->run();
        // Tens of thousands of names and relationships: they are freed on a worker once it has
        // nothing else to do, not while the job waits to size its pictures.
        if (pool != nullptr) {
            // The scanner goes first, as it holds a reference and pointers into the package. The
            // pictures in scan have keys of their own and do not need either. Without a pool both
            // are freed here, in the same order.
            pool->submit([scanner = std::move(scanner), package = std::move(package)]() mutable {
                scanner.reset();
                package.reset();
            }, true);
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the workbook, so it goes on to the caller. This
        // handler must stand before the general one, which would also match it.
        throw;
    } catch (const std::exception& failure) {
        // No partial results are left beside a failure.
        scan.pictures.clear();
        scan.failure = failure.what();
        // find takes an empty failure for success, so an exception without a text still has to
        // leave one.
        if (scan.failure.empty()) {
            scan.failure = "the workbook's parts could not be read";
        }
    }
    return scan;
}

}  // namespace

ShownScan find_shown_sizes(const fs::path& root, WorkerPool* pool) {
    return scan_package(root, pool);
}

ShownScan find_shown_sizes(PartList parts, WorkerPool* pool) {
    return scan_package(std::move(parts), pool);
}

// Rounds up to whole pixels, so the picture is never smaller than its place: 1228725 EMU at 150
// ppi is 201.56 and becomes 202. A side of 0 stays 0.
ShownPixels pixels_at(const Extent& extent, unsigned ppi) {
    auto side = [ppi](std::int64_t emu) {
        return (emu * static_cast<std::int64_t>(ppi) + EMU_PER_INCH - 1) / EMU_PER_INCH;
    };
    return {side(extent.width), side(extent.height)};
}

// Rounds to the nearest tenth by adding half of one, 18000 EMU, before dividing by 36000: 1228725
// gives 34 tenths, written 3.4.
std::string centimetres(std::int64_t emu) {
    const std::int64_t tenths = (emu + EMU_PER_CM / 20) / (EMU_PER_CM / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace travik

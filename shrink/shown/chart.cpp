/*
 * Turns a chart's XML into DrawingUse entries, one for each non-empty r: attribute. ChartReader
 * holds back the references of a picture fill until the fill closes, because tiling and stretch
 * may be read after the picture's id, and then appends them with what the fill turned out to be. A
 * reference outside a fill is appended at once, and is trusted only on c:userShapes. Both entry
 * points run the same reader.
 */
#include "shrink/shown/chart.h"

#include <optional>

#include "shrink/shown/fill.h"
#include "shrink/shown/xml_reader.h"

namespace travik {

namespace {

constexpr std::size_t MAX_REFERENCES = 1'000'000;

class ChartReader : public XmlHandler {
  public:
    explicit ChartReader(std::vector<DrawingUse>& out) : out_(out) {}

    void start(std::string_view name, const XmlAttributes& attributes) override {
        // A view into path_ only once it has grown: growing it moves the names.
        path_.push(name);
        const std::string_view parent = path_.up(1);
        if (is_picture_fill(name) && !fill_) {
            fill_.emplace();
            fill_depth_ = path_.depth();
        } else if (fill_) {
            read_fill_element(*fill_, name, parent, attributes);
        }
        for (const XmlAttribute& attribute : attributes.all()) {
            if (!attribute.name.starts_with("r:") || attribute.value.empty()) {
                continue;
            }
            // An id on the very element that opened the fill lands here too, as the fill was made
            // above.
            if (fill_) {
                fill_->ids.emplace_back(attribute.value);
            } else {
                // The chart's own drawing lies inside its frame.
                add(DrawingUse{std::string(attribute.value), name == "c:userShapes", {}});
            }
        }
    }

    void end(std::string_view) override {
        // Depth, not name, marks the close, so a picture fill nested in the open one does not end
        // it.
        if (fill_ && path_.depth() == fill_depth_) {
            // A chart's picture fill that names no layout is stretched over its area.
            const bool sized = !fill_->tile && !fill_->bad;
            for (std::string& id : fill_->ids) {
                add(DrawingUse{std::move(id), sized, {}, fill_->factor_x(), fill_->factor_y()});
            }
            fill_.reset();
        }
        path_.pop();
    }

  private:
    void add(DrawingUse use) {
        // Counts what the caller's list already held, so charts read into one list share the
        // limit.
        if (out_.size() >= MAX_REFERENCES) {
            throw XmlRefused{"too many references"};
        }
        out_.push_back(std::move(use));
    }

    std::vector<DrawingUse>& out_;
    ElementPath path_;
    std::optional<PictureFill> fill_;
    std::size_t fill_depth_ = 0;
};

}  // namespace

std::string read_chart(std::string_view xml, std::vector<DrawingUse>& out) {
    ChartReader reader(out);
    return read_xml(xml, reader);
}

std::string read_chart_file(const PartSource& file, std::vector<DrawingUse>& out) {
    ChartReader reader(out);
    return read_xml_part(file, reader);
}

}  // namespace travik

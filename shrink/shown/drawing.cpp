/*
 * Reads a drawing's XML into anchors, picture uses and chart frames, and later works out how large
 * a use is shown. DrawingReader tracks the current anchor, the open groups, one shape and one
 * fill; a closing fill goes into its shape, and a closing shape sends its references out with a
 * Placement. The placement holds an index into the anchors of the same DrawingContents, so
 * shown_extent must get the drawing the use came from. Sizes are settled there, not while reading,
 * because cell spans need the SheetMetrics.
 */
#include "shrink/shown/drawing.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "shrink/shown/fill.h"
#include "shrink/shown/numbers.h"
#include "shrink/shown/xml_reader.h"

namespace travik {

namespace {

// More than any real drawing holds; beyond it the drawing is not read.
constexpr std::size_t MAX_ANCHORS = 1'000'000;
constexpr std::size_t MAX_USES = 2'000'000;

bool is_anchor(std::string_view name) {
    return name == "xdr:twoCellAnchor" || name == "xdr:oneCellAnchor" ||
           name == "xdr:absoluteAnchor";
}

bool is_shape(std::string_view name) {
    return name == "xdr:pic" || name == "xdr:sp" || name == "xdr:cxnSp" ||
           name == "xdr:graphicFrame";
}

// extent is the group's size in the units around it, child the size of the space its members are
// measured in: with extent 500 and child 250, a member's side counts double.
struct Group {
    Extent extent;
    Extent child;
};

// What the open shape collects until end_shape, when its own extent has been read and can go out
// with its references.
struct Shape {
    bool frame = false;
    Extent own;
    std::vector<PictureFill> fills;
    std::vector<std::string> loose;  // references outside a fill: shown with the shape
    std::vector<std::string> charts;
};

class DrawingReader : public XmlHandler {
  public:
    explicit DrawingReader(DrawingContents& out) : out_(out) {}

    void start(std::string_view name, const XmlAttributes& attributes) override {
        // Views into path_ only once it has grown: growing it moves the names.
        path_.push(name);
        const std::string_view parent = path_.up(1);
        const std::string_view grand = path_.up(2);
        // Drops text of an outer element, so that a marker field sees its own text alone.
        text_.clear();
        if (is_anchor(name)) {
            begin_anchor(name);
        } else if (anchor_ != NO_ANCHOR && (name == "xdr:from" || name == "xdr:to") &&
                   is_anchor(parent)) {
            marker_ = name == "xdr:from" ? Marker::from : Marker::to;
        } else if (name == "xdr:ext" && is_anchor(parent)) {
            out_.anchors[anchor_].extent = extent_of(attributes);
        } else if (name == "xdr:grpSp") {
            groups_.push_back({});
        } else if (is_shape(name) && !shape_) {
            // A shape name inside an open shape starts no second one; what it holds counts for the
            // outer shape, which closes by depth.
            shape_.emplace();
            shape_->frame = name == "xdr:graphicFrame";
            shape_depth_ = path_.depth();
        } else if (is_picture_fill(name) && !fill_) {
            fill_.emplace();
        } else if (parent == "a:xfrm" || parent == "xdr:xfrm") {
            read_transform(name, grand, attributes);
        } else if (fill_) {
            read_fill_element(*fill_, name, parent, attributes);
        }
        // Runs last, so a reference on the element that opened a shape or a fill is filed under
        // it.
        read_references(name, attributes);
    }

    void end(std::string_view name) override {
        if (marker_ != Marker::none && (name == "xdr:from" || name == "xdr:to")) {
            marker_ = Marker::none;
        } else if (marker_ != Marker::none) {
            set_marker_field(name);
        } else if (is_picture_fill(name) && fill_) {
            end_fill();
        } else if (shape_ && path_.depth() == shape_depth_) {
            end_shape();
        } else if (name == "xdr:grpSp" && !groups_.empty()) {
            groups_.pop_back();
        } else if (is_anchor(name)) {
            anchor_ = NO_ANCHOR;
        }
        path_.pop();
        text_.clear();
    }

    bool wants_text() const override { return marker_ != Marker::none; }
    // A field's text may come in several pieces; they are joined here and read when the element
    // ends.
    void text(std::string_view piece) override { text_.append(piece); }

  private:
    static Extent extent_of(const XmlAttributes& attributes) {
        return {emu_value(attributes.get("cx")), emu_value(attributes.get("cy"))};
    }

    void begin_anchor(std::string_view name) {
        if (out_.anchors.size() >= MAX_ANCHORS) {
            throw XmlRefused{"too many anchors"};
        }
        DrawingAnchor anchor;
        anchor.kind = name == "xdr:twoCellAnchor"   ? AnchorKind::two_cell
                      : name == "xdr:oneCellAnchor" ? AnchorKind::one_cell
                                                    : AnchorKind::absolute;
        out_.anchors.push_back(anchor);
        anchor_ = out_.anchors.size() - 1;
        // Groups still open from an anchor around this one must not scale its shapes.
        groups_.clear();
    }

    void set_marker_field(std::string_view name) {
        // By index: an anchor begun inside this one may have moved the list.
        if (anchor_ == NO_ANCHOR) {
            return;
        }
        CellMarker& marker =
            marker_ == Marker::from ? out_.anchors[anchor_].from : out_.anchors[anchor_].to;
        const std::optional<std::int64_t> value = whole_number(text_);
        // Text that gives no number counts as 0, as does a negative number. Larger ones stop at
        // MAX_EMU, and columns and rows then at the sheet's limits.
        const std::int64_t number = value ? std::clamp<std::int64_t>(*value, 0, MAX_EMU) : 0;
        if (name == "xdr:col") {
            marker.column = std::min(number, SHEET_COLUMNS);
        } else if (name == "xdr:colOff") {
            marker.column_offset = number;
        } else if (name == "xdr:row") {
            marker.row = std::min(number, SHEET_ROWS);
        } else if (name == "xdr:rowOff") {
            marker.row_offset = number;
        }
    }

    // grand tells whose transform this is: xdr:grpSpPr for a group, xdr:spPr for a shape,
    // xdr:graphicFrame for a frame. A group's values go to the innermost open group, and only
    // while no shape is open.
    void read_transform(std::string_view name, std::string_view grand,
                        const XmlAttributes& attributes) {
        const bool own = name == "a:ext";
        if (grand == "xdr:grpSpPr" && !groups_.empty() && !shape_) {
            if (own) {
                groups_.back().extent = extent_of(attributes);
            } else if (name == "a:chExt") {
                groups_.back().child = extent_of(attributes);
            }
        } else if (own && shape_ && (grand == "xdr:spPr" || grand == "xdr:graphicFrame")) {
            shape_->own = extent_of(attributes);
        }
    }

    // Every reference to a relationship counts; one this reader cannot size is untrusted.
    void read_references(std::string_view name, const XmlAttributes& attributes) {
        for (const XmlAttribute& attribute : attributes.all()) {
            if (!attribute.name.starts_with("r:") || attribute.value.empty()) {
                continue;
            }
            std::string id(attribute.value);
            // Kept apart from the pictures, since these ids end up in out_.frames and not in
            // out_.uses.
            if (shape_ && shape_->frame && name == "c:chart") {
                shape_->charts.push_back(std::move(id));
            } else if (fill_) {
                fill_->ids.push_back(std::move(id));
            } else if (shape_) {
                shape_->loose.push_back(std::move(id));
            } else {
                add_use(out_.uses, DrawingUse{std::move(id), false, {}});
            }
        }
    }

    void end_fill() {
        if (shape_) {
            shape_->fills.push_back(std::move(*fill_));
        } else {
            // Without a shape there is no placement to bound the picture, so its references go out
            // untrusted.
            for (std::string& id : fill_->ids) {
                add_use(out_.uses, DrawingUse{std::move(id), false, {}});
            }
        }
        fill_.reset();
    }

    // The scale turns a shape's own side into a share of the outermost group. With an outer child
    // width of 1000 and an inner group of extent 500 and child 250, scale_x is 1/1000 * 500/250 =
    // 0.002; if the outer width is 2000, a shape 100 wide is shown 100 * 0.002 * 2000 = 400 wide.
    // The outermost extent stays out of the product because shown_extent supplies it, or the
    // anchor's size where that is larger.
    Placement placement() const {
        Placement out;
        out.anchor = anchor_;
        out.own = shape_->own;
        if (groups_.empty()) {
            return out;
        }
        out.grouped = true;
        out.group_extent = groups_.front().extent;
        for (std::size_t i = 0; i < groups_.size(); ++i) {
            const Group& group = groups_[i];
            // A zero child side would divide by zero, and a zero inner extent would shrink the
            // shape to nothing. The outermost extent may be zero, as the anchor can still give
            // that size.
            if (group.child.width == 0 || group.child.height == 0 ||
                (i > 0 && (group.extent.width == 0 || group.extent.height == 0))) {
                out.scale_known = false;
                break;
            }
            const double across = i == 0 ? 1.0 : static_cast<double>(group.extent.width);
            const double down = i == 0 ? 1.0 : static_cast<double>(group.extent.height);
            out.scale_x *= across / static_cast<double>(group.child.width);
            out.scale_y *= down / static_cast<double>(group.child.height);
        }
        return out;
    }

    void end_shape() {
        const Placement where = placement();
        const bool anchored = anchor_ != NO_ANCHOR;
        for (PictureFill& fill : shape_->fills) {
            // A fill must also pass sized(); the loose references and charts below need just the
            // anchor.
            const bool trusted = anchored && fill.sized();
            for (std::string& id : fill.ids) {
                add_use(out_.uses, DrawingUse{std::move(id), trusted, where, fill.factor_x(),
                                              fill.factor_y()});
            }
        }
        for (std::string& id : shape_->loose) {
            add_use(out_.uses, DrawingUse{std::move(id), anchored, where});
        }
        for (std::string& id : shape_->charts) {
            add_use(out_.frames, DrawingUse{std::move(id), anchored, where});
        }
        shape_.reset();
    }

    static void add_use(std::vector<DrawingUse>& list, DrawingUse use) {
        // Entries added before the refusal stay in the list, so after a failed read it may be
        // incomplete.
        if (list.size() >= MAX_USES) {
            throw XmlRefused{"too many pictures"};
        }
        list.push_back(std::move(use));
    }

    DrawingContents& out_;
    ElementPath path_;
    std::vector<Group> groups_;
    std::optional<Shape> shape_;
    std::size_t shape_depth_ = 0;
    std::optional<PictureFill> fill_;
    std::size_t anchor_ = NO_ANCHOR;
    enum class Marker { none, from, to } marker_ = Marker::none;
    std::string text_;
};

// Rounds up, so that a fraction is never lost: 100 times 0.333 gives 34. A result that is not
// finite, not positive or above MAX_EMU becomes 0, which shown_extent treats as no size. The test
// comes before the cast, since casting a double that does not fit is undefined.
std::int64_t scaled(std::int64_t side, double factor) {
    const double value = std::ceil(static_cast<double>(side) * factor);
    if (!std::isfinite(value) || value <= 0.0 || value > static_cast<double>(MAX_EMU)) {
        return 0;
    }
    return static_cast<std::int64_t>(value);
}

// The anchor's own size; for a cell anchor the cells' span, with the margin when nothing else
// (the shape's own extent, nonzero) gives the size.
Extent anchor_extent(const DrawingAnchor& anchor, const SheetMetrics& metrics, const Extent& own) {
    if (anchor.kind != AnchorKind::two_cell) {
        return anchor.extent;
    }
    const Extent cells = metrics.span(anchor.from, anchor.to);
    // In whole numbers: a tenth more, rounded up.
    auto with_margin = [](std::int64_t side) { return (side * 11 + 9) / 10; };
    // Each side is judged alone. The margin makes 100 into 110, and 101 into (1111 + 9) / 10 =
    // 112.
    return {own.width > 0 ? cells.width : with_margin(cells.width),
            own.height > 0 ? cells.height : with_margin(cells.height)};
}

}  // namespace

// Works side by side, so the result may equal neither input: 500 x 300 and 400 x 350 give 500 x
// 350.
Extent larger(const Extent& a, const Extent& b) {
    return {std::max(a.width, b.width), std::max(a.height, b.height)};
}

std::string read_drawing(std::string_view xml, DrawingContents& out) {
    DrawingReader reader(out);
    return read_xml(xml, reader);
}

std::string read_drawing_file(const PartSource& file, DrawingContents& out) {
    DrawingReader reader(out);
    return read_xml_part(file, reader);
}

Extent shown_extent(const DrawingUse& use, const DrawingContents& drawing,
                    const SheetMetrics& metrics) {
    const Placement& where = use.placement;
    if (!use.trusted || where.anchor >= drawing.anchors.size()) {
        return {};
    }
    const DrawingAnchor& anchor = drawing.anchors[where.anchor];
    Extent frame;
    if (!where.grouped) {
        frame = larger(anchor_extent(anchor, metrics, where.own), where.own);
    } else {
        const Extent outer =
            larger(anchor_extent(anchor, metrics, where.group_extent), where.group_extent);
        frame = outer;
        // Narrows the outer size to the shape's share of it. When the scale or a side of the shape
        // is unknown, the whole group's size stands.
        if (where.scale_known && where.own.width > 0 && where.own.height > 0) {
            frame = {scaled(where.own.width, where.scale_x * static_cast<double>(outer.width)),
                     scaled(where.own.height, where.scale_y * static_cast<double>(outer.height))};
        }
    }
    const Extent full{scaled(frame.width, use.stretch_x), scaled(frame.height, use.stretch_y)};
    // One side without a size drops both, so a caller never gets half an extent.
    if (full.width == 0 || full.height == 0) {
        return {};
    }
    return full;
}

}  // namespace travik

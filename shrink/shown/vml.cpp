/*
 * Streams a VML drawing through the XML reader and appends a VmlUse for every non-empty "o:relid"
 * or "r:" attribute it meets. The handler remembers the size of the outermost open element that
 * carries a style, and elements inside share that size until it closes. Image data and framed
 * fills take their extent from it; other references are recorded without one and stay untrusted.
 * Zero means "no usable size" all the way through, from the length parser to the final check.
 */
#include "shrink/shown/vml.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "shrink/shown/numbers.h"
#include "shrink/shown/xml_reader.h"

namespace travik {

namespace {

// Compared with the caller's whole vector, so entries that were in it before the reading count
// too.
constexpr std::size_t MAX_REFERENCES = 1'000'000;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "12abc" leaves end short and is refused. It also accepts "inf" and "nan", hence the finite
// check.
std::optional<double> decimal(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The value of one property of a style ("width:89.25pt;height:63pt").
std::string_view style_property(std::string_view style, std::string_view wanted) {
    while (!style.empty()) {
        const std::size_t end = style.find(';');
        // For the last item end is npos, and substr then takes all that is left.
        const std::string_view item = style.substr(0, end);
        const std::size_t colon = item.find(':');
        if (colon != std::string_view::npos && trimmed(item.substr(0, colon)) == wanted) {
            return trimmed(item.substr(colon + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        style.remove_prefix(end + 1);
    }
    return {};
}

// A crop edge: a fraction ("0.25") or a count of 1/65536 ("16384f").
std::optional<double> crop_edge(std::string_view text) {
    // An absent attribute arrives as an empty text and means that nothing is cut from this edge.
    if (text.empty()) {
        return 0.0;
    }
    const bool fixed = text.back() == 'f';
    std::optional<double> value = decimal(fixed ? text.substr(0, text.size() - 1) : text);
    if (value && fixed) {
        *value /= 65536.0;
    }
    // A negative edge is accepted: the kept share then exceeds 1 and the picture comes out smaller
    // than its shape.
    if (!value || *value < -10.0 || *value > 1.0) {
        return std::nullopt;
    }
    return value;
}

// Divides the visible side by the share of the picture left after the crop: a side of 300 with
// edges 0.25 and 0.25 keeps 0.5, so the full side is 600. An unreadable edge, or two that leave
// nothing, gives zero.
std::int64_t uncropped(std::int64_t side, std::optional<double> a, std::optional<double> b) {
    if (!a || !b || side <= 0) {
        return 0;
    }
    const double kept = 1.0 - *a - *b;
    if (kept <= 0.0) {
        return 0;
    }
    const double value = std::ceil(static_cast<double>(side) / kept);
    // The limit is tested while the value is still a double, since converting one beyond the
    // integer's range is undefined.
    return value > static_cast<double>(MAX_EMU) ? 0 : static_cast<std::int64_t>(value);
}

class VmlReader : public XmlHandler {
  public:
    explicit VmlReader(std::vector<VmlUse>& out) : out_(out) {}

    void start(std::string_view name, const XmlAttributes& attributes) override {
        ++depth_;
        if (name == "v:group") {
            // Inside a group, sizes are in the group's own coordinates.
            ++groups_;
        } else if (shape_depth_ == 0 && name.starts_with("v:") && name != "v:shapetype" &&
                   attributes.has("style")) {
            // Kept so that end() can tell when this very element closes; styled elements nested in
            // it do not replace its size.
            shape_depth_ = depth_;
            const std::string_view style = attributes.get("style");
            shape_ = {vml_length(style_property(style, "width")),
                      vml_length(style_property(style, "height"))};
        }
        // Looks at every element, not just images, so that a picture referenced in an unexpected
        // place still gets an untrusted entry instead of none.
        for (const XmlAttribute& attribute : attributes.all()) {
            if ((attribute.name == "o:relid" || attribute.name.starts_with("r:")) &&
                !attribute.value.empty()) {
                add(std::string(attribute.value), name, attributes);
            }
        }
    }

    void end(std::string_view name) override {
        if (name == "v:group" && groups_ > 0) {
            --groups_;
        }
        // Must come before the decrement, because shape_depth_ was stored after start() had
        // counted the element.
        if (depth_ == shape_depth_) {
            shape_depth_ = 0;
            shape_ = {};
        }
        --depth_;
    }

  private:
    void add(std::string id, std::string_view name, const XmlAttributes& attributes) {
        if (out_.size() >= MAX_REFERENCES) {
            // Caught around the handler call in the XML reader, which ends the reading with this
            // reason; entries already appended stay in out.
            throw XmlRefused{"too many references"};
        }
        VmlUse use{std::move(id), false, {}};
        const bool in_shape = shape_depth_ != 0 && groups_ == 0;
        if (in_shape && name == "v:imagedata") {
            use.extent = {uncropped(shape_.width, crop_edge(attributes.get("cropleft")),
                                    crop_edge(attributes.get("cropright"))),
                          uncropped(shape_.height, crop_edge(attributes.get("croptop")),
                                    crop_edge(attributes.get("cropbottom")))};
        } else if (in_shape && name == "v:fill" && attributes.get("type") == "frame") {
            use.extent = shape_;
        }
        use.trusted = use.extent.width > 0 && use.extent.height > 0;
        out_.push_back(std::move(use));
    }

    std::vector<VmlUse>& out_;
    std::size_t depth_ = 0;
    // Zero means no shape is open; depths start at 1, so it matches no element.
    std::size_t shape_depth_ = 0;
    std::size_t groups_ = 0;
    Extent shape_;
};

}  // namespace

// Multiplies by the unit's EMU and rounds up: "89.25pt" is 89.25 * 12700 = 1133475. Zero, negative
// or oversized numbers give 0, as does a unit standing alone.
std::int64_t vml_length(std::string_view text) {
    struct Unit {
        std::string_view suffix;
        double emu;
    };
    static constexpr Unit UNITS[] = {{"pt", 12700.0}, {"px", 9525.0},  {"in", 914400.0},
                                     {"cm", 360000.0}, {"mm", 36000.0}, {"pc", 152400.0}};
    for (const Unit& unit : UNITS) {
        if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
            const std::optional<double> value =
                decimal(trimmed(text.substr(0, text.size() - unit.suffix.size())));
            if (!value || *value <= 0.0 || *value * unit.emu > static_cast<double>(MAX_EMU)) {
                return 0;
            }
            return static_cast<std::int64_t>(std::ceil(*value * unit.emu));
        }
    }
    return 0;
}

// Appends without clearing out, so on failure the uses found up to that point remain in it.
std::string read_vml(std::string_view xml, std::vector<VmlUse>& out) {
    VmlReader reader(out);
    return read_xml(xml, reader);
}

std::string read_vml_file(const PartSource& file, std::vector<VmlUse>& out) {
    VmlReader reader(out);
    return read_xml_part(file, reader);
}

}  // namespace travik

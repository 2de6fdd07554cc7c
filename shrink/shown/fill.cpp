/*
 * Turns the elements met inside a picture fill into the flags and fractions from which PictureFill
 * works out the picture's size. Each call adds to the same PictureFill, and bad, once set, stays
 * set here whatever follows.
 */
#include "shrink/shown/fill.h"

#include <cstdint>
#include <optional>

#include "shrink/shown/numbers.h"

namespace travik {

namespace {

constexpr std::int64_t WHOLE = 100000;  // 100 % in thousandths of a percent

// The part of a side that two insets leave; nothing when an inset is not a number.
std::optional<double> kept_fraction(const XmlAttributes& attributes, std::string_view first,
                                    std::string_view second) {
    std::int64_t sum = 0;
    for (std::string_view side : {first, second}) {
        const std::string_view text = attributes.get(side);
        if (text.empty()) {
            continue;
        }
        const std::optional<std::int64_t> value = whole_number(text);
        // A negative inset widens the side: -10000 and 0 sum to -10000 and give 1.1. The bounds
        // also keep the sum of two insets far from overflow.
        if (!value || *value < -10 * WHOLE || *value > WHOLE) {
            return std::nullopt;
        }
        sum += *value;
    }
    return 1.0 - static_cast<double>(sum) / static_cast<double>(WHOLE);
}

}  // namespace

bool is_picture_fill(std::string_view name) {
    return name == "xdr:blipFill" || name == "a:blipFill" || name == "cdr:blipFill" ||
           name == "pic:blipFill";
}

void read_fill_element(PictureFill& fill, std::string_view name, std::string_view parent,
                       const XmlAttributes& attributes) {
    if (name == "a:tile") {
        fill.tile = true;
    } else if (name == "a:stretch") {
        fill.stretch = true;
    } else if (name == "a:srcRect" || (name == "a:fillRect" && parent == "a:stretch")) {
        const std::optional<double> x = kept_fraction(attributes, "l", "r");
        const std::optional<double> y = kept_fraction(attributes, "t", "b");
        // Insets that meet, such as 50000 and 50000, give 0.0. Refusing them before anything is
        // stored keeps factor_x() and factor_y() from dividing by zero.
        if (!x || !y || *x <= 0.0 || *y <= 0.0) {
            fill.bad = true;
            return;
        }
        (name == "a:srcRect" ? fill.kept_x : fill.rect_x) = *x;
        (name == "a:srcRect" ? fill.kept_y : fill.rect_y) = *y;
    }
}

}  // namespace travik

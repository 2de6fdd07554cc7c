/*
 * Turns a typed size into a byte count, and a target run's result into text. Parsing trims the
 * text, splits it at the first character that is neither a digit nor a dot, and multiplies the
 * number by the unit found in the rest. Both text functions build the sizing part through one
 * helper: sizing_text in the current language, target_line in English whatever the language is.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "shrink/job/human_size.h"
#include "shrink/target/target.h"
#include "texts/texts.h"

namespace travik {

namespace {

// A power of two, so the double holds it exactly; it also lies well inside 64 bits, which keeps
// the final cast in parse_target_size defined.
constexpr double MAX_TARGET = 4611686018427387904.0;  // 2^62

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // std::tolower is undefined for negative values, which a plain char above 127 can be,
        // hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

// The multiplier of a unit, case ignored; 0 for anything else.
double unit_bytes(std::string_view unit) {
    const std::string lower = lower_ascii(unit);
    if (lower.empty() || lower == "b") {
        return 1.0;
    }
    if (lower == "kb" || lower == "k") {
        return 1024.0;
    }
    if (lower == "mb" || lower == "m") {
        return 1024.0 * 1024.0;
    }
    if (lower == "gb" || lower == "g") {
        return 1024.0 * 1024.0 * 1024.0;
    }
    return 0.0;
}

std::string sizing_in(const TargetResult& result, Language language) {
    std::string out;
    // A ppi of 0 leaves out the "shown at" part; the box part is always appended.
    if (result.sizing.ppi != 0) {
        out = fill(text_in(language, TextKey::target_shown),
                   {{"ppi", std::to_string(result.sizing.ppi)}});
    }
    out += fill(text_in(language, TextKey::target_box),
                {{"width", std::to_string(result.sizing.max_width)},
                 {"height", std::to_string(result.sizing.max_height)}});
    if (result.quality != 0) {
        out += fill(text_in(language, TextKey::target_quality),
                    {{"quality", std::to_string(result.quality)}});
    }
    return out;
}

}  // namespace

std::optional<std::uint64_t> parse_target_size(std::string_view text) {
    text = trimmed(text);
    std::size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) != 0 || text[digits] == '.')) {
        ++digits;
    }
    // Refuses ".5" and "5.". Testing digits first also keeps front() and digits - 1 off an empty
    // text.
    if (digits == 0 || text.front() == '.' || text[digits - 1] == '.') {
        return std::nullopt;
    }
    double number = 0.0;
    const std::string number_text(text.substr(0, digits));
    const auto [end, error] =
        std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
    // The scan accepts several dots, but from_chars stops at the second: "1.2.3" is read as 1.2
    // with ".3" left over, so it is refused here.
    if (error != std::errc() || end != number_text.data() + number_text.size()) {
        return std::nullopt;
    }
    // In "1e3" the number is 1 and the unit "e3", which gives 0 and so no size.
    const double unit = unit_bytes(trimmed(text.substr(digits)));
    // Fractions of a byte are dropped: "7.3 MB" is 7654604.8 and becomes 7654604, while "0.5"
    // becomes 0 and is refused below.
    const double bytes = std::floor(number * unit);
    if (unit == 0.0 || !(bytes >= 1.0) || bytes > MAX_TARGET) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(bytes);
}

std::string sizing_text(const TargetResult& result) {
    return sizing_in(result, current_language());
}

std::string target_line(const TargetResult& result) {
    return fill(text_in(Language::en, TextKey::target_reached),
                {{"target", human_size(result.target)},
                 {"size", human_size(result.size)},
                 {"sizing", sizing_in(result, Language::en)}});
}

}  // namespace travik

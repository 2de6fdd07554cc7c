#include "app/validate.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "shrink/platform.h"
#include "texts/product.h"

namespace travik {

namespace {

// Decodes UTF-8; a malformed sequence becomes U+FFFD, which is neither a digit nor white space.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

bool is_white(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_decimal_digit(char32_t c) {
    return u_isdigit(static_cast<UChar32>(c)) != 0;
}

std::string path_text(std::string_view field) {
    const std::string text = normalise_path_text(trim_white_space(field));
    return text.empty() ? std::string(".") : text;
}

}  // namespace

std::optional<std::int64_t> parse_size(std::string_view utf8_text) {
    const std::u32string all = decode(utf8_text);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && is_white(all[begin])) {
        ++begin;
    }
    while (end > begin && is_white(all[end - 1])) {
        --end;
    }
    bool negative = false;
    if (begin < end && (all[begin] == U'+' || all[begin] == U'-')) {
        negative = all[begin] == U'-';
        ++begin;
    }
    if (begin == end) {
        return std::nullopt;
    }
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool clamped = false;
    bool after_digit = false;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = all[i];
        if (c == U'_') {
            // Only single underscores between two digits.
            if (!after_digit || i + 1 >= end || !is_decimal_digit(all[i + 1])) {
                return std::nullopt;
            }
            after_digit = false;
            continue;
        }
        if (!is_decimal_digit(c)) {
            return std::nullopt;
        }
        after_digit = true;
        const std::int64_t digit = u_charDigitValue(static_cast<UChar32>(c));
        if (!clamped && value > (MAX - digit) / 10) {
            clamped = true;
        }
        if (!clamped) {
            value = value * 10 + digit;
        }
    }
    if (clamped) {
        return negative ? std::numeric_limits<std::int64_t>::min() : MAX;
    }
    return negative ? -value : value;
}

std::string trim_white_space(std::string_view utf8_text) {
    // Work on code points, then cut the bytes, so the untouched middle stays byte for byte.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8_text.data());
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(utf8_text.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t first = length;
    std::int32_t last = 0;
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !is_white(static_cast<char32_t>(c))) {
            first = std::min(first, start);
            last = i;
        }
    }
    if (first >= last) {
        return {};
    }
    return std::string(
        utf8_text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
}

std::variant<JobArgs, TextKey> validate_fields(const JobFields& fields) {
    const fs::path input = path_from_utf8(path_text(fields.input));
    const fs::path output = path_from_utf8(path_text(fields.output));

    std::error_code ec;
    if (!fs::exists(input, ec) || !is_supported_workbook(input)) {
        return TextKey::invalid_file;
    }
    if (same_path_names(resolve_path(input), resolve_path(output))) {
        return TextKey::same_file;
    }
    const std::optional<std::int64_t> width = parse_size(fields.width);
    const std::optional<std::int64_t> height = parse_size(fields.height);
    if (!width || !height || *width <= 100 || *height <= 100) {
        return TextKey::invalid_size;
    }
    return JobArgs{input, output, *width, *height};
}

std::string output_name_for(std::string_view input_utf8) {
    const fs::path input = path_from_utf8(input_utf8);
    return path_to_utf8(input.stem()) + std::string(OUTPUT_NAME_SUFFIX) +
           path_to_utf8(input.extension());
}

std::string output_path_for(std::string_view input_utf8) {
    const fs::path input = path_from_utf8(input_utf8);
    const fs::path name = path_from_utf8(output_name_for(input_utf8));
    return path_to_utf8(input.has_parent_path() ? input.parent_path() / name : name);
}

}  // namespace travik

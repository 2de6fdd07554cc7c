// Walking UTF-8 text one code point at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include <unicode/utf8.h>

namespace travik {

// Calls visit(code_point, bytes) for each code point of text in order: code_point is negative for
// a malformed sequence, and bytes is the sequence as it stands in text.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

}  // namespace travik

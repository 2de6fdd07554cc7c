// Numbers in attribute values, read strictly: anything else is not a number.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace travik {

// Sizes beyond this (about 1.1 km) are not believed.
inline constexpr std::int64_t MAX_EMU = std::int64_t{1} << 40;

inline std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// An EMU length; zero when absent, negative or not believed.
inline std::int64_t emu_value(std::string_view text) {
    const std::optional<std::int64_t> value = whole_number(text);
    if (!value || *value < 0 || *value > MAX_EMU) {
        return 0;
    }
    return *value;
}

}  // namespace travik

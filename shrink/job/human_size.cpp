/*
 * Turns a byte count into text with two decimals and a unit, dividing by 1024 per step.
 */
#include "shrink/job/human_size.h"

#include <array>
#include <charconv>
#include <string_view>

namespace travik {

std::string human_size(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 4> UNITS = {"B", "KB", "MB", "GB"};
    auto value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 1536 gives "1.50 KB". The last unit has no upper limit, so 5120 times 1024 MB become
    // "5120.00 GB".
    while (value >= 1024.0 && unit + 1 < UNITS.size()) {
        value /= 1024.0;
        ++unit;
    }
    // to_chars, not printf: the window's locale may use a decimal comma.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, 2);
    std::string out(buffer.data(), result.ptr);
    out += ' ';
    out += UNITS[unit];
    return out;
}

}  // namespace travik

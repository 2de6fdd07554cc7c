// Natural file-name order: digit runs compare as numbers, text after case folding.
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travik {

// Sort key for natural file-name order.
struct NaturalKey {
    // Alternating text, number, text, ...: texts are case-folded UTF-32, numbers are digit
    // strings without leading zeros (so runs of any length compare exactly).
    std::vector<std::u32string> parts;
    std::strong_ordering operator<=>(const NaturalKey& other) const;
    bool operator==(const NaturalKey& other) const = default;
};

NaturalKey natural_sort_key(std::string_view utf8_name);

// The paths in the order of their keys; paths with equal keys keep the order they came in.
std::vector<std::filesystem::path> in_natural_order(
    std::vector<std::pair<NaturalKey, std::filesystem::path>> keyed);

}  // namespace travik

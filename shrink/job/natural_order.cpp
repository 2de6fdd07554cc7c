/*
 * Sorts paths so that digit runs in their names count as numbers and letter case is ignored.
 * natural_sort_key() splits a name into alternating text and number parts, the comparison walks
 * two such lists side by side, and in_natural_order() sorts by the finished keys. All of it rests
 * on numbers standing at odd positions.
 */
#include "shrink/job/natural_order.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace travik {

std::strong_ordering NaturalKey::operator<=>(const NaturalKey& other) const {
    const std::size_t shared = std::min(parts.size(), other.parts.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const std::u32string& a = parts[i];
        const std::u32string& b = other.parts[i];
        // Odd positions hold numbers without leading zeros: the longer one is the larger.
        if (i % 2 == 1 && a.size() != b.size()) {
            // "a2" and "a10" differ here: one digit against two, so "a2" comes first, where plain
            // text order would put it last.
            return a.size() <=> b.size();
        }
        if (const int c = a.compare(b); c != 0) {
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    // With all shared parts equal, the shorter list comes first: "a" has one part, "a1" has three.
    return parts.size() <=> other.parts.size();
}

namespace {

std::u32string folded_utf32(const icu::UnicodeString& text) {
    icu::UnicodeString folded(text);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::u32string out;
    out.reserve(static_cast<std::size_t>(folded.length()));
    // Steps by whole code points, so a surrogate pair becomes one UTF-32 unit.
    for (int32_t i = 0; i < folded.length();) {
        const UChar32 c = folded.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

}  // namespace

NaturalKey natural_sort_key(std::string_view utf8_name) {
    const icu::UnicodeString name = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8_name.data(), static_cast<int32_t>(utf8_name.size())));
    NaturalKey key;
    icu::UnicodeString text;
    std::u32string number;
    bool in_number = false;
    auto end_number = [&] {
        const std::size_t first = number.find_first_not_of(U'0');
        // A run of zeros alone becomes an empty string, which is shorter than any other number and
        // so sorts before it.
        key.parts.push_back(first == std::u32string::npos ? std::u32string()
                                                          : number.substr(first));
        number.clear();
    };
    for (int32_t i = 0; i < name.length();) {
        const UChar32 c = name.char32At(i);
        i += U16_LENGTH(c);
        if (u_isdigit(c)) {
            if (!in_number) {
                // Pushed even when empty, so a name that starts with a digit still has its number
                // at position 1: "007b" gives "", "7", "b".
                key.parts.push_back(folded_utf32(text));
                text.remove();
                in_number = true;
            }
            // Digits of other scripts become ASCII ones, so equal values compare equal.
            number.push_back(U'0' + static_cast<char32_t>(u_charDigitValue(c)));
        } else {
            if (in_number) {
                end_number();
                in_number = false;
            }
            text.append(c);
        }
    }
    if (in_number) {
        end_number();
    }
    key.parts.push_back(folded_utf32(text));
    return key;
}

std::vector<std::filesystem::path> in_natural_order(
    std::vector<std::pair<NaturalKey, std::filesystem::path>> keyed) {
    // "1.png" and "01.png" have equal keys, so the sort must be stable to keep their order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::filesystem::path> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) {
        out.push_back(std::move(entry.second));
    }
    return out;
}

}  // namespace travik

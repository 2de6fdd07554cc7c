#include "shrink/archive/member_names.h"

#include <array>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "shrink/utf8.h"

namespace travik {

namespace {

// NTFS compares names through a table of simple upper-case mappings, one code unit at a time;
// ICU's simple mapping per code point gives the same answer for every letter of the BMP.
std::string upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
        if (c < 0) {
            out.append(bytes);  // kept as it is
            return;
        }
        const UChar32 up = u_toupper(c);
        std::array<std::uint8_t, U8_MAX_LENGTH> buffer{};
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buffer.data(), n, up);  // the buffer holds any code point
        out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    });
    return out;
}

// Windows drops dots and spaces at the end of every segment of a path.
std::string_view trim_end(std::string_view segment) {
    while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
        segment.remove_suffix(1);
    }
    return segment;
}

bool is_device_name(std::string_view upper_segment) {
    std::string_view stem = upper_segment.substr(0, upper_segment.find('.'));
    stem = trim_end(stem);
    static constexpr std::array<std::string_view, 6> names = {"CON", "PRN",    "AUX",
                                                              "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view n : names) {
        if (stem == n) {
            return true;
        }
    }
    if (!stem.starts_with("COM") && !stem.starts_with("LPT")) {
        return false;
    }
    // Windows counts the superscript digits ¹ ² ³ as port digits too, and 0 as well.
    const std::string_view digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" ||
           digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace

bool MemberNames::accept(std::string_view name) {
    file_and_folder_ = false;
    if (name.find(':') != std::string_view::npos) {
        return false;
    }
    const bool folder = !name.empty() && name.back() == '/';
    // Split into segments, folding each to the form Windows compares; ".." climbs lexically.
    std::vector<std::string> keys;
    std::vector<std::string_view> spellings;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view segment = name.substr(pos, end - pos);
        pos = end + 1;
        if (segment == "..") {
            if (!keys.empty()) {
                keys.pop_back();
                spellings.pop_back();
            }
            continue;
        }
        const std::string_view trimmed = trim_end(segment);
        if (trimmed.empty()) {
            continue;  // "", "." and segments of only dots and spaces add nothing to the path
        }
        std::string key = upper(trimmed);
        if (is_device_name(key)) {
            return false;
        }
        keys.push_back(std::move(key));
        spellings.push_back(segment);
    }
    if (keys.empty()) {
        return true;  // the destination itself; judged by the extraction
    }
    return record(keys, spellings, folder);
}

bool MemberNames::record(const std::vector<std::string>& keys,
                         const std::vector<std::string_view>& spellings, bool folder) {
    // Every folder on the way must be spelled as the first name that used it spelled it, and
    // no file may stand where another name needs a folder, or the other way round.
    const std::size_t folders = folder ? keys.size() : keys.size() - 1;
    std::string key;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) {
            key.push_back('/');
        }
        key.append(keys[i]);
        if (i < folders) {
            if (files_.contains(key)) {
                file_and_folder_ = true;
                return false;
            }
            const auto [it, inserted] = folders_.emplace(key, std::string(spellings[i]));
            if (!inserted && it->second != spellings[i]) {
                return false;
            }
        }
    }
    if (folder) {
        return true;
    }
    if (folders_.contains(key)) {
        file_and_folder_ = true;
        return false;
    }
    return files_.insert(key).second;
}

}  // namespace travik

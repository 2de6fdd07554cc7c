// Text from a workbook shown in one log line or message: control characters escaped, so that a
// member name holding a line break cannot forge a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace travik {

// "\n", "\r" and "\t" as those two characters, other control characters (and DEL) as "\xHH";
// everything else, UTF-8 included, as it is.
inline std::string printable(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// The text without the line breaks and spaces at its end, which library messages often carry.
inline std::string trim_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace travik

#include "cli/json.h"

namespace travik::cli {

namespace {

// Takes bytes below 0x80 only; a higher one would reach the default case and be copied out raw.
void append_escaped_ascii(unsigned char c, std::string& out) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static constexpr char HEX[] = "0123456789abcdef";
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
    }
}

// The length of the well-formed UTF-8 sequence at bytes[i], or 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t i, std::size_t size) {
    // The lead byte gives the length and the top bits, and each later byte adds six more. E2 82 AC
    // starts as 0x2, becomes 0x82, then 0x20AC, and the result is 3.
    const unsigned char c = bytes[i];
    // The length and the smallest code point of each lead byte, per RFC 3629.
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1Fu;
        smallest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0Fu;
        smallest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07u;
        smallest = 0x10000;
    }
    // Tested before the loop reads on, so a sequence cut off by the end of the text gives 0 and
    // nothing past the end is touched.
    bool valid = length != 0 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) {
        const unsigned char next = bytes[i + k];
        valid = (next & 0xC0) == 0x80;
        code = (code << 6) | (next & 0x3Fu);
    }
    // Refuses code points written longer than needed (E0 80 80 gives 0, below 0x800), surrogates
    // (ED A0 80 gives 0xD800) and values past the end of Unicode (F4 90 80 80 gives 0x110000).
    valid = valid && code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    return valid ? length : 0;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Each branch moves i itself, by at least one byte.
    for (std::size_t i = 0; i < size;) {
        if (bytes[i] < 0x80) {
            append_escaped_ascii(bytes[i], out);
            ++i;
        } else if (const std::size_t length = utf8_sequence_length(bytes, i, size); length != 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // A byte that is not UTF-8 becomes the lone surrogate U+DC00 + byte, as Python's
            // "surrogateescape" does: the line stays JSON, and the name can be had back.
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\udc";
            out += HEX[bytes[i] >> 4];
            out += HEX[bytes[i] & 0x0F];
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string json_line(const JobMessage& m, const std::string* file) {
    // The object stays open here; each return below closes it.
    std::string kind = "{\"kind\":" + json_string(m.kind);
    if (file != nullptr) {
        kind += ",\"file\":" + json_string(*file);
    }
    if (m.kind == "total") {
        return kind + ",\"count\":" + std::to_string(m.count) + "}";
    }
    if (m.kind == "progress") {
        return kind + ",\"index\":" + std::to_string(m.index) +
               ",\"total\":" + std::to_string(m.count) + "}";
    }
    // The remaining kinds carry m.text, and the kind only picks the field's name: a "log" of "a"
    // ends in "line":"a". An unknown kind uses "message".
    std::string_view field = "message";
    if (m.kind == "log") {
        field = "line";
    } else if (m.kind == "sizes") {
        field = "summary";
    } else if (m.kind == "done") {
        field = "output";
    }
    return kind + ",\"" + std::string(field) + "\":" + json_string(m.text) + "}";
}

std::string json_target(const TargetResult& result, const std::string* file) {
    std::string line = "{\"kind\":\"target\"";
    if (file != nullptr) {
        line += ",\"file\":" + json_string(*file);
    }
    line += ",\"target\":" + std::to_string(result.target) +
            ",\"met\":" + (result.met ? "true" : "false");
    // Size and settings appear only when the target was met, the reason only when it was not;
    // passes appears in both.
    if (result.met) {
        line += ",\"size\":" + std::to_string(result.size) +
                ",\"max_width\":" + std::to_string(result.sizing.max_width) +
                ",\"max_height\":" + std::to_string(result.sizing.max_height);
        // A ppi or quality of 0 is left out rather than written as 0, so a reader has to allow for
        // the missing field.
        if (result.sizing.ppi != 0) {
            line += ",\"ppi\":" + std::to_string(result.sizing.ppi);
        }
        if (result.quality != 0) {
            line += ",\"quality\":" + std::to_string(result.quality);
        }
    }
    line += ",\"passes\":" + std::to_string(result.passes);
    if (!result.met) {
        line += ",\"reason\":" + json_string(result.reason);
    }
    return line + "}";
}

}  // namespace travik::cli

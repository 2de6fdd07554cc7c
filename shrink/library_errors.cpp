/*
 * Turns libvips' error text into a one-line message and hands out the one LibraryGate that all
 * callers share.
 */
#include "shrink/library_errors.h"

namespace travik {

LibraryGate& library_gate() {
    static LibraryGate gate;
    return gate;
}

std::string one_line(std::string text) {
    // Trailing breaks go first, so "a\r\nb\n" gives "a; b" without a last separator.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "; ";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

std::string take_library_error() {
    char* text = vips_error_buffer_copy();
    std::string message = one_line(text != nullptr ? text : "");
    // The copy is the caller's to free; g_free accepts null.
    g_free(text);
    return message;
}

}  // namespace travik

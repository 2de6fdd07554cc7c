/*
 * Writes the run's lines and its progress bar to standard output and error. Stream::line escapes
 * its text through terminal_text and passes it to Stream::write; the bar calls write directly,
 * because escaping would spoil its carriage returns. Each stream is one shared object, so a
 * failure met by one caller silences later ones and is still there for report_output_failure to
 * find.
 */
#include "cli/report.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>

#include "shrink/platform.h"
#include "shrink/utf8.h"

namespace travik::cli {

void Stream::write(std::string_view text) {
    if (failed()) {
        return;
    }
    // Cleared so that an older error is not taken for this one. A failure that leaves errno at 0
    // is still kept in broken_, and failure() then says "write error".
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    if (written != text.size() || std::fflush(file_) != 0) {
        error_ = errno;
        broken_ = true;
    }
}

std::string terminal_text(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned value, std::string_view lead) {
        out += lead;
        out += HEX[(value >> 4) & 0xF];
        out += HEX[value & 0xF];
    };
    for_each_code_point(text, [&](std::int32_t code, std::string_view bytes) {
        // A negative code marks bytes that are not UTF-8, each escaped by itself.
        if (code < 0) {
            for (const char byte : bytes) {
                escape(static_cast<unsigned char>(byte), "\\x");
            }
        } else if (code == '\n' || code == '\t') {
            out += bytes;
        } else if (code < 0x20 || code == 0x7F) {
            escape(static_cast<unsigned>(code), "\\x");
        } else if (code >= 0x80 && code <= 0x9F) {
            escape(static_cast<unsigned>(code), "\\u00");
        } else {
            out += bytes;
        }
    });
    return out;
}

void Stream::line(std::string_view text) {
    std::string all = terminal_text(text);
    all += '\n';
    write(all);
}

void keep_library_warnings_off_standard_error() {
    // libvips' own switch, read when it starts; a picture that failed says why in its line.
    g_setenv("VIPS_WARNING", "0", TRUE);
}

std::string Stream::failure() const {
    return error_ != 0 ? system_message(error_) : std::string("write error");
}

Stream& out_stream() {
    static Stream stream(stdout);
    return stream;
}

Stream& err_stream() {
    static Stream stream(stderr);
    return stream;
}

void print_error(std::string_view message) {
    err_stream().line("travik-cli: " + std::string(message));
}

bool report_output_failure() {
    if (!out_stream().failed()) {
        return false;
    }
    print_error("could not write to standard output (" + out_stream().failure() +
                "); the jobs went on to their end, but this report of them is incomplete");
    return true;
}

void ProgressBar::show(std::size_t index, std::size_t total, std::string_view note) {
    if (!enabled_ || total == 0) {
        return;
    }
    constexpr std::size_t WIDTH = 30;
    // Integer division: 3 of 40 fills 90 / 40 = 2 of the 30 places. The min keeps WIDTH - filled
    // from wrapping round when index exceeds total.
    const std::size_t filled = std::min(index, total) * WIDTH / total;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') + "] " +
                      std::to_string(index) + "/" + std::to_string(total);
    if (!note.empty()) {
        bar += " ";
        bar += note;
    }
    // After clear() the width is 0, so an unchanged bar is drawn again.
    if (bar == last_ && width_ != 0) {
        return;  // redrawn only when it changes
    }
    last_ = bar;
    // Pad over a longer bar drawn before.
    const std::size_t drawn_width = bar.size() - 1;
    if (drawn_width < width_) {
        bar += std::string(width_ - drawn_width, ' ');
    }
    // The widest bar since the last clear() is remembered, so that clear() blanks all of it.
    width_ = std::max(width_, drawn_width);
    err_stream().write(bar);
}

void ProgressBar::clear() {
    if (width_ == 0) {
        return;
    }
    err_stream().write("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
}

}  // namespace travik::cli

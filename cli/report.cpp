#include "cli/report.h"

#include <algorithm>
#include <cerrno>

#include "shrink/platform.h"

namespace travik::cli {

void Stream::write(std::string_view text) {
    if (failed()) {
        return;
    }
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    if (written != text.size() || std::fflush(file_) != 0) {
        error_ = errno;
        broken_ = true;
    }
}

void Stream::line(std::string_view text) {
    std::string all(text);
    all += '\n';
    write(all);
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
    const std::size_t filled = std::min(index, total) * WIDTH / total;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') + "] " +
                      std::to_string(index) + "/" + std::to_string(total);
    if (!note.empty()) {
        bar += " ";
        bar += note;
    }
    if (bar == last_ && width_ != 0) {
        return;  // redrawn only when it changes
    }
    last_ = bar;
    // Pad over a longer bar drawn before.
    const std::size_t drawn_width = bar.size() - 1;
    if (drawn_width < width_) {
        bar += std::string(width_ - drawn_width, ' ');
    }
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

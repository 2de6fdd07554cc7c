// Where travik-cli's lines go: standard output and error, and the progress bar on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace travik::cli {

// One of the standard streams. A write that fails ends all later writes to it, so that a closed
// reader or a full disk stops the reporting but never the job; the failure is remembered.
// Lines never carry a control character other than their line breaks and tabs, nor a byte that is
// not UTF-8: those are written as \xHH (\u0080 to \u009F for the C1 controls), so that a file
// name cannot move the cursor, recolour the terminal or forge a line.
class Stream {
  public:
    explicit Stream(std::FILE* file) : file_(file) {}
    // Writes the text and a line break, and flushes.
    void line(std::string_view text);
    // Writes the text as it is, and flushes.
    void write(std::string_view text);
    bool failed() const { return error_ != 0 || broken_; }
    // The system's reason for the failure.
    std::string failure() const;

  private:
    std::FILE* file_;
    int error_ = 0;
    bool broken_ = false;
};

Stream& out_stream();
Stream& err_stream();

// The text as a line shows it (see Stream).
std::string terminal_text(std::string_view text);

// libvips prints its warnings on standard error as they come; they do not belong in the report.
// Before the image library starts.
void keep_library_warnings_off_standard_error();

// Prints "travik-cli: " + message on standard error.
void print_error(std::string_view message);

// When writing to standard output failed: says so on standard error. True if it had failed.
bool report_output_failure();

// A one-line bar redrawn in place on a terminal's standard error.
class ProgressBar {
  public:
    explicit ProgressBar(bool enabled) : enabled_(enabled) {}

    // The bar for index of total, followed by the note ("3/40 workbooks").
    void show(std::size_t index, std::size_t total, std::string_view note = {});
    // Clears the bar so that a line written to the same terminal starts at its left edge.
    void clear();

  private:
    bool enabled_;
    std::size_t width_ = 0;
    std::string last_;
};

}  // namespace travik::cli

// Reading the window's fields into job arguments, without any widget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shrink/job.h"
#include "texts/texts.h"

namespace travik {

// A width or height as typed: the whole text apart from surrounding white space must be a
// decimal integer with an optional sign. Any Unicode decimal digit counts (full-width ones too)
// and single underscores may stand between digits. A value beyond the 64-bit range is clamped to
// it, which still exceeds every picture's size. Nothing for any other text.
std::optional<std::int64_t> parse_size(std::string_view utf8_text);

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view utf8_text);

// The window's four fields as the user left them (UTF-8).
struct JobFields {
    std::string input;
    std::string output;
    std::string width;
    std::string height;
};

// The job arguments, or the text key of the first test that failed: invalid_file, same_file or
// invalid_size. Paths are trimmed and normalised; an empty path stands for the current folder.
std::variant<JobArgs, TextKey> validate_fields(const JobFields& fields);

// The file name stem + "_图片缩小" + extension ("b.xlsm" gives "b_图片缩小.xlsm").
std::string output_name_for(std::string_view input_utf8);

// The derived output path in the input's folder (D:\a\b.xlsm gives D:\a\b_图片缩小.xlsm).
std::string output_path_for(std::string_view input_utf8);

}  // namespace travik

// Reading the window's fields into job arguments, without any widget: the shared checks of
// job_args, with the window's texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shrink/job/job.h"
#include "shrink/job/job_args.h"
#include "texts/texts.h"

namespace travik {

// The window's four fields as the user left them (UTF-8).
struct JobFields {
    std::string input;
    std::string output;
    std::string width;
    std::string height;
};

// The job arguments, or the text key of the first test that failed: invalid_file, same_file,
// invalid_size, output_not_file or output_too_long. Paths are trimmed and normalised; an empty
// path stands for the current folder. A missing output folder or an output that is a folder
// pass: the job fails on them with the system's message.
std::variant<JobArgs, TextKey> validate_fields(const JobFields& fields);

// The file name stem + "_图片缩小" + extension ("b.xlsm" gives "b_图片缩小.xlsm").
std::string output_name_for(std::string_view input_utf8);

// The derived output path in the input's folder (D:\a\b.xlsm gives D:\a\b_图片缩小.xlsm).
std::string output_path_for(std::string_view input_utf8);

}  // namespace travik

// travik-cli's JSON lines: one object per line, every string valid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "shrink/job/job.h"

namespace travik::cli {

// A JSON string literal. Bytes that are not UTF-8 (a hostile member name, say) become U+FFFD so
// that every line stays valid JSON.
std::string json_string(std::string_view text);

// One job message as a JSON object; with file, a "file" field follows the kind.
std::string json_line(const JobMessage& m, const std::string* file = nullptr);

}  // namespace travik::cli

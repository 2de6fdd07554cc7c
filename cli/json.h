// travik-cli's JSON lines: one object per line, every string valid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "shrink/job/job.h"
#include "shrink/target/target.h"

namespace travik::cli {

// A JSON string literal. Each byte that is not part of UTF-8 (a file name in another encoding, a
// hostile member name) is written as \udcXX, XX its value in hex, so that every line stays valid
// JSON and the bytes can be recovered (Python: os.fsencode of the decoded string).
std::string json_string(std::string_view text);

// One job message as a JSON object; with file, a "file" field follows the kind.
std::string json_line(const JobMessage& m, const std::string* file = nullptr);

// What a --target-size run reached, or why it was not met, as a JSON object of kind "target".
std::string json_target(const TargetResult& result, const std::string* file = nullptr);

}  // namespace travik::cli

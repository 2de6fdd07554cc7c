// A target size for the whole workbook: the largest sizing, no larger than the one asked for,
// whose output fits in a number of bytes, found in few full passes of the job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shrink/job/job.h"

namespace travik {

// The passes that scale the sizing, the ordinary run included. At the floor, each lower quality
// takes one more.
inline constexpr unsigned MAX_SCALING_PASSES = 3;
// The JPEG and WebP qualities tried in turn at the floor, after JPEG_QUALITY.
inline constexpr unsigned FLOOR_QUALITIES[] = {80, 70};
// A result below this share of the target is taken only at the floor or after the last pass.
inline constexpr double TARGET_LEAST_SHARE = 0.93;

// What a target run reached.
struct TargetResult {
    bool met = false;
    std::uint64_t target = 0;
    std::uint64_t size = 0;      // the output's size when met
    JobArgs sizing;              // the box (and ppi) of the pass that was kept
    unsigned quality = 0;        // 0: the usual; else the JPEG and WebP quality it took
    unsigned passes = 0;         // full passes made
    std::string reason;          // when not met: the failure's message, without its log's path
};

struct TargetOptions {
    // Adds what was reached to the summary ("sizes"), in the current language, for a front end
    // that shows only the summary.
    bool note_in_summary = false;
    // Called after each full pass with its factor on the sizing, its JPEG and WebP quality, the
    // output's size and what the size model had predicted for it (0 for the first pass).
    std::function<void(double factor, unsigned quality, std::uint64_t size, double predicted)>
        on_pass;
};

// Runs the job on the calling thread so that the output fits in target bytes, with args' sizing
// as the start and the largest allowed. The messages are one ordinary job's: those of the pass
// that was kept ("total", its picture lines, "sizes"), then "done"; or one "error" when the
// target cannot be met (with a failure log; the output is left as it was). Never throws.
TargetResult process_to_target(const JobArgs& args, std::uint64_t target, JobQueue& message_queue,
                               const JobPlaces& places = {}, const JobOptions& options = {},
                               const TargetOptions& target_options = {});

// A size as typed: a decimal number with an optional unit B, KB, MB or GB (units of 1024, case
// ignored, a space allowed before it; no unit: bytes), such as "10MB", "7.3 MB", "500KB".
// Nothing for any other text, for zero and beyond 2^62.
std::optional<std::uint64_t> parse_target_size(std::string_view text);

// "Target 10.00 MB: 9.61 MB (box 1180×885)", with "shown at 154 ppi, " before the box in that
// mode and ", quality 80" after it when the quality went down. In English.
std::string target_line(const TargetResult& result);

// The sizing part of it: "box 1180×885", "shown at 154 ppi, box 1180×885", plus the quality.
std::string sizing_text(const TargetResult& result);

}  // namespace travik

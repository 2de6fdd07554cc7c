// One full pass of a target run: the ordinary job at a scaled sizing, into a file of its own,
// its messages held back until the run knows which pass it keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "shrink/job/job.h"
#include "shrink/target/members.h"
#include "shrink/target/model.h"

namespace travik {

namespace fs = std::filesystem;

struct Pass {
    JobArgs args;        // the scaled sizing, writing to output
    PassSample sample;   // filled when ok
    std::vector<JobMessage> messages;
    bool ok = false;     // ended with "done"; else the last message is its "error"
};

// The sizing scaled by factor: the box's sides (kept above MIN_PICTURE_LIMIT) and the ppi
// (kept at MIN_PPI or more), rounded down to whole numbers.
JobArgs scaled_sizing(const JobArgs& args, double factor);

// Runs the job from the input at the scaled sizing and quality into folder / number + the
// output's extension, with no message reaching message_queue.
Pass run_pass(const JobArgs& args, double factor, unsigned quality, const fs::path& folder,
              unsigned number, const std::vector<MemberSize>& input_members,
              const JobPlaces& places, const JobOptions& options);

}  // namespace travik

// Where a job is, for its failure log.
#pragma once

#include <string>

namespace travik {

struct JobState {
    std::string stage;
    std::string subject;
    std::string reason = {};
};

}  // namespace travik

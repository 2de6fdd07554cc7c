// The failure log: one file per failed job, saying where it failed and why.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travik {

namespace fs = std::filesystem;

inline constexpr std::string_view LOG_DIR = "TravikLogs";

// What the failure log says about a failure: where it arose and what it was.
struct FailureReport {
    std::string stage;    // the job's step, such as "extract"
    std::string subject;  // the member or picture being worked on, if any
    std::string kind;     // the failure's type
    std::string message;
    // Further "name: value" lines about the job (its paths and limits), in this order.
    std::vector<std::pair<std::string, std::string>> context;
};

// "TravikLogs" in the user's home folder.
fs::path default_log_dir();

// Writes one failure log into log_dir (created with parents) and returns its path. A log of the
// same second is never overwritten: later ones get "_2", "_3", ... Throws when it cannot write.
fs::path write_error_log(const FailureReport& failure, const fs::path& log_dir);

}  // namespace travik

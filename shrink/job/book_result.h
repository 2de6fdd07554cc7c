// What becomes of one planned workbook's job: its result kept, a copy of the original put in
// its place, or the original replaced with a backup beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "shrink/job/batch_plan.h"

namespace travik {

namespace fs = std::filesystem;

enum class BookOutcome : std::uint8_t { shrunk, unchanged, failed, stopped };

struct BookResult {
    BookOutcome outcome = BookOutcome::failed;
    std::uint64_t before = 0;
    std::uint64_t after = 0;  // before, unless shrunk
    std::string reason;       // failed only: the failure text
};

// How the job ended: its last message.
struct JobEnd {
    bool done = false;
    std::string error;  // the "error" text when not done
};

// Whether the job failed only because the workbook has no pictures to work on ("xl/media not
// found", "No supported images found"). Its failure log is removed: that is no failure here.
bool nothing_to_shrink(const std::string& error);

// The original replaced by the replacement in one rename, after the original was kept under
// the backup name (a hard link where the file system has them, else a copy). An existing backup
// is never overwritten. Throws std::runtime_error with the system's reason.
void replace_with_backup(const fs::path& original, const fs::path& replacement,
                         const fs::path& backup);

// A byte-for-byte copy put in place in one rename, so the target is never half-written.
void install_copy(const fs::path& from, const fs::path& to);

// Puts the job's result in place, as the plan says; a result that is not smaller leaves the
// original's bytes. Never throws: a failing step makes the book failed.
BookResult place_result(const PlannedBook& book, bool replace, std::uint64_t before,
                        const JobEnd& end, bool stopping);

}  // namespace travik

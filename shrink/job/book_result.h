// What becomes of one workbook's job: its result kept, a copy of the original put in its place,
// or the original replaced with a backup beside it. Every step goes through the one safe
// replace (shrink/replace.h); travik-cli and the window's list share these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "shrink/job/batch_plan.h"
#include "shrink/replace.h"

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

// A failed step after the job: what was being done, the file and the system's reason, or that
// another program holds the file open.
class StepError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether the job failed only because the workbook has no pictures to work on ("xl/media not
// found", "No supported images found"). Its failure log is removed: that is no failure here.
bool nothing_to_shrink(const std::string& error);

// The file that an input names: a link's target, so that a replace keeps the link and shrinks
// the workbook it leads to.
fs::path real_file(const fs::path& input);

// Gives to the modification time of from. Throws StepError.
void copy_time(const fs::path& from, const fs::path& to);

// A byte-for-byte copy, made as a new "<to>.tmp" (whatever had that name removed, never
// followed), with from's download mark, and put in place in one flushed step under the same
// claim as a job writing to, so the target is never half-written. Throws StepError.
void install_copy(const fs::path& from, const fs::path& to, bool keep_time);

// Keeps the original under the backup name, never over an existing file and never as a link:
// a hard link where the file system has them, else a copy with everything the original has.
// Throws StepError.
void make_backup(const fs::path& original, const fs::path& backup);

// Puts shrunk in the place of original: only while original still has stamp, after the backup
// (none when backup is empty), keeping what the system keeps about the file. On failure the
// original is as it was, a backup made for it goes again and shrunk is left for the caller.
// Throws StepError (TARGET_CHANGED when the original changed meanwhile).
void replace_with_backup(const fs::path& original, const FileStamp& stamp, const fs::path& shrunk,
                         const fs::path& backup);

// Puts the window list's job result in place, as the plan says; a result that is not smaller
// leaves the original's bytes. With replace, stamp is the original's (a link's target's) when
// the job began. Never throws: a failing step makes the book failed.
BookResult place_result(const PlannedBook& book, bool replace, const FileStamp& stamp,
                        std::uint64_t before, const JobEnd& end, bool stopping);

}  // namespace travik

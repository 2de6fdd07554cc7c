// Writing the user's files so that nothing is lost or exposed: a new file is always created new
// (never opened over a name that exists, never through a link), and a finished file takes its
// target's place in one flushed step.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace travik {

namespace fs = std::filesystem;

// The reason given when another program holds a file open (Windows sharing and lock
// violations); is_file_held tells it from the system's other reasons, which are errno values.
std::error_code file_held_error();
bool is_file_held(const std::error_code& ec);

// A Windows error code as an error_code: errno values where one fits (access denied, disk full,
// path not found, name taken, ...), file_held_error() for sharing and lock violations, and the
// system's own text for the rest. Defined everywhere, so that its table is tested everywhere.
std::error_code error_from_windows(unsigned long code);

// A failure of the operations below: what() is the system's reason, ": " and the path.
class FileError : public std::runtime_error {
  public:
    FileError(const std::error_code& ec, const fs::path& path);
    const std::error_code& code() const noexcept { return code_; }
    const fs::path& path() const noexcept { return path_; }

  private:
    std::error_code code_;
    fs::path path_;
};

// A file that was not there before this process made it, open for writing. Removed again when
// it goes unfinished.
class NewFile {
  public:
    // Fails with FileError (EEXIST when the name is taken, by a file, a folder or a link, which
    // is not followed). POSIX: the permission bits, masked by the umask; Windows: CREATE_NEW.
    explicit NewFile(const fs::path& path, unsigned mode = 0600);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void write(std::string_view bytes);
    // Closes the file; with flush, its data reach the disk first.
    void finish(bool flush);
    // Closes and removes the file.
    void discard() noexcept;
    const fs::path& path() const noexcept { return path_; }

  private:
    fs::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Removes whatever has the name: a file, or a link itself, never what a link points to; nothing
// there is fine. Fails with FileError for a folder or when the name cannot be removed.
void remove_leftover(const fs::path& path);

// Copies from into a new file at to (see NewFile), flushed. Its permission bits are from's, so
// the copy is never more readable than the original.
void copy_to_new_file(const fs::path& from, const fs::path& to);

// Gives from the name to, never over an existing file (FileError EEXIST when to is taken), and
// flushes the folder.
void rename_no_replace(const fs::path& from, const fs::path& to);

// Which file a path names and the stamp of its content: equal stamps mean the file was neither
// replaced nor written in between.
struct FileStamp {
    std::uint64_t device = 0;  // Windows: the volume's serial number
    std::uint64_t file = 0;    // the inode; Windows: the file id
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds (POSIX) or 100 ns units (Windows)
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at path; a link is not followed. Fails with FileError.
FileStamp file_stamp(const fs::path& path);

// The failure when the target is no longer the file that was read.
inline constexpr std::string_view TARGET_CHANGED =
    "changed while it was being shrunk; nothing was replaced";

class TargetChanged : public std::runtime_error {
  public:
    TargetChanged() : std::runtime_error(std::string(TARGET_CHANGED)) {}
};

// Fails with TargetChanged unless the file at target still has the stamp; a target that is
// gone has changed too.
void require_unchanged(const fs::path& target, const FileStamp& expected);

struct ReplaceOptions {
    // The target must still be this file, unchanged; else TargetChanged and nothing moves.
    std::optional<FileStamp> expected;
    // The finished file takes on what the system keeps about the target: POSIX its mode, owner
    // and group (where permitted), access list and extended attributes; Windows, through
    // ReplaceFileW, its access list, creation time and alternate streams.
    bool keep_target_attributes = false;
    // How long a target that another program holds open is waited for before file_held_error.
    std::chrono::milliseconds wait_while_held{3000};
    // For tests: called after the finished file is flushed, just before the target is checked.
    std::function<void()> before_check;
};

// Flushes finished and puts it in target's place in one step (a rename), then flushes the
// folder. On failure (FileError, TargetChanged) the target is as it was and finished is still
// there, for the caller to remove.
void replace_file(const fs::path& finished, const fs::path& target,
                  const ReplaceOptions& options = {});

// Gives to, a file this process made, what the system keeps about from: see
// ReplaceOptions::keep_target_attributes (POSIX; on Windows nothing beyond copy_download_mark).
void keep_attributes_of(const fs::path& from, const fs::path& to);

// Gives to the permission bits of from (masked by the umask, never more than from has), so a
// new file made from another is never more readable than it. POSIX only; nothing elsewhere.
void limit_permissions_to(const fs::path& from, const fs::path& to);

// The mark that a file was downloaded (Windows: the "Zone.Identifier" stream, which makes
// Office open a workbook in Protected View and block its macros): copied from from to to when
// from has one. Nothing where files have no such streams.
void copy_download_mark(const fs::path& from, const fs::path& to);

// The name of a file's alternate stream ("Book.xlsx:Zone.Identifier"), and the copy behind
// copy_download_mark on such names; apart so that the copy can be tested where streams are
// plain files.
fs::path stream_path(const fs::path& file, std::string_view stream);
void copy_stream(const fs::path& from_stream, const fs::path& to_stream);

}  // namespace travik

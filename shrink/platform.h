// Everything that differs between Windows and other systems lives behind these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travik {

namespace fs = std::filesystem;

// Texts are UTF-8 throughout; these are the only conversions to and from native paths.
fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path& path);

// The lower-cased extension of a file name, with its dot (".xlsx"); ASCII folding is enough
// because every extension the program compares is ASCII.
std::string lower_extension(const fs::path& path);

// Normalises a path typed or picked by the user: the platform's separator throughout, repeated
// separators and "." segments dropped, ".." segments kept.
std::string normalise_path_text(std::string_view text);

// Whether two absolute, resolved paths name the same file as the file system compares names
// (without regard to case on Windows).
bool same_path_names(const fs::path& a, const fs::path& b);

// A key for an absolute, resolved path, equal for two paths exactly when same_path_names says
// they name the same file (folded to upper case on Windows), for hashing many paths at once.
std::string path_name_key(const fs::path& resolved);

// An absolute path with links and "." and ".." resolved, also for paths that do not exist yet.
fs::path resolve_path(const fs::path& path);

// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
std::string_view line_end();

// The user's home folder.
fs::path home_folder();

// Keeps a folder just made to the user running the program, before anything is written into
// it: mode 0700 on POSIX; on Windows an access list of the user alone, not inherited from a
// temporary folder that others may read (TMP pointed at a shared folder). False when the file
// system keeps no access lists (FAT), which leaves the folder as it was.
bool make_private_folder(const fs::path& folder);

// Creates folder private from its first moment (mode 0700 on POSIX, so no other user can open it
// before its mode is set; on Windows made, then given the user's own access list). False, with
// ec clear, when the name exists already; ec says any other failure.
bool create_private_folder(const fs::path& folder, std::error_code& ec);

// The system's temporary folder (TMPDIR honoured where the platform has it).
fs::path temp_folder();

// A one-line description of the operating system, its release and version.
std::string os_description();

// The system's message for an error code from errno.
std::string system_message(int error_code);

// Opens whichever of standard input, output and error is closed on the null device, so that no
// file the program opens later is given one of their numbers and written into by mistake.
void ensure_standard_streams_open();

// Whether the stream is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// The file at path opened for reading in binary mode, closed when a child program starts; null
// with errno set when it cannot be. What is read through it stays that one file, whatever is
// renamed over its name meanwhile.
std::FILE* open_file_for_reading(const fs::path& path);

// The longest file name, and the longest path, that the file system holding the existing folder
// accepts, in native units (bytes; UTF-16 units on Windows). 0 when it sets no limit.
std::size_t longest_file_name(const fs::path& folder);
std::size_t longest_path(const fs::path& folder);

// Whether this process may create files in the existing folder.
bool folder_is_writable(const fs::path& folder);

// While one lives, HKEY_CURRENT_USER is, for this whole process, an empty key opened read-only:
// a library can then neither read the user's registry nor write into it (Qt's file dialog keeps
// its state there whatever it is told). Nothing happens outside Windows. Keep it short and on
// one thread: every thread of the process sees the change.
class UserRegistryHidden {
  public:
    UserRegistryHidden();
    ~UserRegistryHidden();
    UserRegistryHidden(const UserRegistryHidden&) = delete;
    UserRegistryHidden& operator=(const UserRegistryHidden&) = delete;

    // Whether the user's registry is out of reach now.
    bool hidden() const { return hidden_; }

  private:
    bool hidden_ = false;
};

// Ends the process at once with exit_code, after standard output and error are flushed: no
// static destructors, no handlers registered with atexit, and on Windows none of the DLLs'
// detach code either, which ExitProcess (and with it _Exit) would run under threads that are
// still working.
[[noreturn]] void end_process_now(int exit_code);

// The memory files of one control group, as read; a missing file reads as empty.
struct ControlGroupMemory {
    std::string limit;  // memory.max, or memory.limit_in_bytes (version 1)
    std::string usage;  // memory.current, or memory.usage_in_bytes (version 1)
    std::string stat;   // memory.stat
    bool version1 = false;
};

// The control groups whose memory limits hold this process, as its membership file names them
// under the cgroup folder root: a version 1 memory group as it is (its limits count its
// parents'), a version 2 group with each of its parents up to the root. Empty on Windows.
std::vector<ControlGroupMemory> memory_control_groups(
    const fs::path& membership = "/proc/self/cgroup", const fs::path& root = "/sys/fs/cgroup");

// This process's address-space limit (RLIMIT_AS) in bytes; nothing without one (Windows).
std::optional<std::uint64_t> address_space_limit();

// The address space this process has mapped already: its libraries, heap and thread stacks.
std::uint64_t mapped_bytes();

// Keeps the allocator from reserving address space for arena after arena (glibc's take 64 MB
// each); under an address-space limit a few are plenty.
void limit_allocator_arenas();

}  // namespace travik

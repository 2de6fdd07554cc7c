// What the POSIX and Windows sides of replace.h share: the reasons, the copies and the streams.
#include "shrink/replace.h"

#include <cerrno>
#include <fstream>
#include <vector>

#include "shrink/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace travik {

namespace {

class HeldCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "held"; }
    std::string message(int) const override {
        return "The file is open in another program";
    }
};

const HeldCategory HELD_CATEGORY;

// The Windows errors that no errno value describes, with the system's own text.
class WindowsCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override {
#ifdef _WIN32
        wchar_t* text = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        if (length > 0 && text != nullptr) {
            std::wstring wide(text, length);
            LocalFree(text);
            while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' ||
                                     wide.back() == L' ' || wide.back() == L'.')) {
                wide.pop_back();
            }
            return path_to_utf8(fs::path(wide));
        }
#endif
        return "Windows error " + std::to_string(code);
    }
};

const WindowsCategory WINDOWS_CATEGORY;

struct WindowsErrno {
    unsigned long windows;
    int posix;
};

// winerror.h values, spelled out so that the table is the same on every system.
constexpr WindowsErrno WINDOWS_ERRNO[] = {
    {2, ENOENT},          // ERROR_FILE_NOT_FOUND
    {3, ENOENT},          // ERROR_PATH_NOT_FOUND
    {5, EACCES},          // ERROR_ACCESS_DENIED
    {8, ENOMEM},          // ERROR_NOT_ENOUGH_MEMORY
    {14, ENOMEM},         // ERROR_OUTOFMEMORY
    {15, ENOENT},         // ERROR_INVALID_DRIVE
    {17, EXDEV},          // ERROR_NOT_SAME_DEVICE
    {19, EROFS},          // ERROR_WRITE_PROTECT
    {39, ENOSPC},         // ERROR_HANDLE_DISK_FULL
    {50, ENOTSUP},        // ERROR_NOT_SUPPORTED
    {53, ENOENT},         // ERROR_BAD_NETPATH
    {67, ENOENT},         // ERROR_BAD_NET_NAME
    {80, EEXIST},         // ERROR_FILE_EXISTS
    {112, ENOSPC},        // ERROR_DISK_FULL
    {123, EINVAL},        // ERROR_INVALID_NAME
    {145, ENOTEMPTY},     // ERROR_DIR_NOT_EMPTY
    {183, EEXIST},        // ERROR_ALREADY_EXISTS
    {206, ENAMETOOLONG},  // ERROR_FILENAME_EXCED_RANGE
    {267, ENOTDIR},       // ERROR_DIRECTORY
    {1920, ELOOP},        // ERROR_CANT_ACCESS_FILE (a link that cannot be followed)
};

// ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_USER_MAPPED_FILE.
constexpr unsigned long WINDOWS_HELD[] = {32, 33, 1224};

}  // namespace

std::error_code file_held_error() {
    return {1, HELD_CATEGORY};
}

bool is_file_held(const std::error_code& ec) {
    return ec.category() == HELD_CATEGORY;
}

std::error_code error_from_windows(unsigned long code) {
    for (const unsigned long held : WINDOWS_HELD) {
        if (code == held) {
            return file_held_error();
        }
    }
    for (const WindowsErrno& entry : WINDOWS_ERRNO) {
        if (entry.windows == code) {
            return {entry.posix, std::generic_category()};
        }
    }
    return {static_cast<int>(code), WINDOWS_CATEGORY};
}

FileError::FileError(const std::error_code& ec, const fs::path& path)
    : std::runtime_error(ec.message() + ": " + path_to_utf8(path)), code_(ec), path_(path) {}

namespace {

// Reads the whole of an open stream into a new file, chunk by chunk.
void copy_into(std::ifstream& in, const fs::path& from, NewFile& out) {
    std::vector<char> buffer(256 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    if (in.bad()) {
        throw FileError(std::error_code(errno != 0 ? errno : EIO, std::generic_category()), from);
    }
}

std::ifstream open_for_reading(const fs::path& from) {
    errno = 0;
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        throw FileError(std::error_code(errno != 0 ? errno : EIO, std::generic_category()), from);
    }
    return in;
}

}  // namespace

void copy_to_new_file(const fs::path& from, const fs::path& to) {
    std::ifstream in = open_for_reading(from);
    NewFile out(to, 0600);
    copy_into(in, from, out);
    out.finish(true);
    limit_permissions_to(from, to);
}

void require_unchanged(const fs::path& target, const FileStamp& expected) {
    std::optional<FileStamp> now;
    try {
        now = file_stamp(target);
    } catch (const FileError&) {
        // Gone, or no longer readable as it was: either way not the file that was shrunk.
    }
    if (now != expected) {
        throw TargetChanged();
    }
}

fs::path stream_path(const fs::path& file, std::string_view stream) {
    fs::path out = file;
    out += path_from_utf8(":" + std::string(stream));
    return out;
}

void copy_stream(const fs::path& from_stream, const fs::path& to_stream) {
    errno = 0;
    std::ifstream in(from_stream, std::ios::binary);
    if (!in) {
        return;  // no mark on the original: nothing to keep
    }
    NewFile out(to_stream, 0600);
    copy_into(in, from_stream, out);
    out.finish(true);
}

void copy_download_mark(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    copy_stream(stream_path(from, "Zone.Identifier"), stream_path(to, "Zone.Identifier"));
#else
    (void)from;
    (void)to;
#endif
}

}  // namespace travik

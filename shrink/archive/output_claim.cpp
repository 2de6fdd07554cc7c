#include "shrink/archive/output_claim.h"

#include <system_error>

#include "shrink/archive/write.h"
#include "shrink/errors.h"
#include "shrink/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace travik {

namespace {

fs::path lock_path(const fs::path& output) {
    fs::path path = temporary_output_path(output);
    path += ".lock";
    return path;
}

[[noreturn]] void fail_in_use(const fs::path& output) {
    throw ArchiveError("Another job is writing this output: " + path_to_utf8(output));
}

}  // namespace

#ifdef _WIN32

OutputClaim::OutputClaim(const fs::path& output) : path_(lock_path(output)) {
    // No sharing at all: a second opener fails while this handle lives; the system closes it
    // when the process ends, however it ends.
    HANDLE handle =
        CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            fail_in_use(output);
        }
        path_.clear();
        return;
    }
    handle_ = handle;
}

OutputClaim::~OutputClaim() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

#else

OutputClaim::OutputClaim(const fs::path& output) : path_(lock_path(output)) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            path_.clear();  // no lock file here: nothing to claim, packing reports the folder
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fail_in_use(output);
        }
        // The file may have been removed by the claim that just ended: then this lock guards
        // nothing, and the next attempt takes the file that is there now.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
    fail_in_use(output);
}

OutputClaim::~OutputClaim() {
    if (fd_ >= 0) {
        // Removed while still locked, so that no one takes a lock on a file about to go.
        ::unlink(path_.c_str());
        ::close(fd_);
    }
}

#endif

}  // namespace travik

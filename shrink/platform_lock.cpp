#include "shrink/platform_lock.h"

#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace travik {

HeldLock::~HeldLock() {
    release();
}

HeldLock::HeldLock(HeldLock&& other) noexcept {
    *this = std::move(other);
}

#ifdef _WIN32

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool HeldLock::held() const {
    return handle_ != nullptr;
}

void HeldLock::release() noexcept {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

namespace {

// Opened with no sharing at all, which is the lock: a second opener fails while the handle
// lives, and the system closes it when the process ends, however it ends.
void* open_unshared(const fs::path& path, DWORD disposition) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

HeldLock create_held_lock(const fs::path& path) {
    HeldLock lock;
    lock.handle_ = open_unshared(path, CREATE_NEW);
    if (lock.handle_ == nullptr) {
        throw fs::filesystem_error(
            "cannot create a lock file", path,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    return lock;
}

HeldLock take_abandoned_lock(const fs::path& path) {
    HeldLock lock;
    lock.handle_ = open_unshared(path, OPEN_EXISTING);
    return lock;
}

void remove_locked(const fs::path& target, HeldLock& lock) noexcept {
    // A file open here cannot be deleted: let go first.
    lock.release();
    std::error_code ignored;
    fs::remove_all(target, ignored);
}

#else

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool HeldLock::held() const {
    return fd_ >= 0;
}

void HeldLock::release() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HeldLock create_held_lock(const fs::path& path) {
    // Locked under a name of its own and then renamed, so that it is never seen unlocked.
    fs::path fresh = path;
    fresh += ".new";
    HeldLock lock;
    lock.fd_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock.fd_ < 0 || ::flock(lock.fd_, LOCK_EX) != 0 ||
        ::rename(fresh.c_str(), path.c_str()) != 0) {
        const int error = errno;
        lock.release();
        ::unlink(fresh.c_str());
        throw fs::filesystem_error("cannot create a lock file", path,
                                   std::error_code(error, std::generic_category()));
    }
    return lock;
}

HeldLock take_abandoned_lock(const fs::path& path) {
    HeldLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lock.fd_ < 0) {
        return lock;
    }
    // Held by another process, or let go of by one that has just removed it: then it guards
    // nothing of ours.
    struct stat held {};
    struct stat named {};
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(lock.fd_, &held) != 0 ||
        ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        lock.release();
    }
    return lock;
}

void remove_locked(const fs::path& target, HeldLock& lock) noexcept {
    // Removed while still held, so that no one takes a lock whose files are about to go.
    std::error_code ignored;
    fs::remove_all(target, ignored);
    lock.release();
}

#endif

}  // namespace travik

/*
 * Fills a folder, locks it against new files and unlocks it on destruction. Root gets the
 * immutable flag and other users lose write permission, then a probe file tests the lock before
 * path_ is set.
 */
#include "tests/support/locked_folder.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <fstream>
#include <system_error>

namespace travik::testing {

namespace {

// Sets or clears the immutable flag of folder; whether that worked.
bool set_immutable(const fs::path& folder, bool on) {
#ifdef __linux__
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // The current flags are read first so that setting or clearing one bit preserves the others.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
#else
    (void)folder;
    (void)on;
    return false;
#endif
}

}  // namespace

LockedFolder::LockedFolder(const fs::path& scratch, const fs::path& name,
                           const std::function<void(const fs::path&)>& fill)
    : folder_(scratch / name) {
    fs::create_directories(folder_);
    // Filling must come before locking, which would stop fill as well.
    fill(folder_);
    if (geteuid() == 0) {
        immutable_ = set_immutable(folder_, true);
    } else {
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    // The premise, tried rather than assumed: no file can be made there.
    const fs::path probe = folder_ / "probe.tmp";
    if (std::ofstream(probe).is_open()) {
        std::error_code ec;
        fs::remove(probe, ec);
        // path_ stays empty, while folder_ and immutable_ still let the destructor undo the lock.
        return;
    }
    path_ = folder_;
}

LockedFolder::~LockedFolder() {
    if (immutable_) {
        set_immutable(folder_, false);
    } else if (geteuid() != 0) {
        std::error_code ec;
        fs::permissions(folder_, fs::perms::owner_all, ec);
    }
}

}  // namespace travik::testing

// replace.h on POSIX systems: O_EXCL files, rename, fsync, and the attributes that the
// system keeps about a file.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "shrink/platform.h"
#include "shrink/replace.h"

namespace travik {

namespace {

[[noreturn]] void fail(int code, const fs::path& path) {
    throw FileError(std::error_code(code, std::generic_category()), path);
}

// Closes on every path out; the number is given up with release().
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

int open_no_follow(const fs::path& path, int flags) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The umask, read without changing it: umask() itself would set it for every thread a moment.
mode_t current_umask() {
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("Umask:")) {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            }
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

// Names whose copy only a privileged process may make (SELinux labels, capabilities, trusted
// attributes): the new file keeps its own.
bool privileged_attribute(const std::string& name) {
    return name.starts_with("security.") || name.starts_with("trusted.");
}

std::vector<std::string> attribute_names(const fs::path& path) {
    for (;;) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) {
                return {};
            }
            fail(errno, path);
        }
        std::vector<char> list(static_cast<std::size_t>(size));
        const ssize_t got = ::llistxattr(path.c_str(), list.data(), list.size());
        if (got < 0 && errno == ERANGE) {
            continue;  // one was added meanwhile
        }
        if (got < 0) {
            fail(errno, path);
        }
        std::vector<std::string> names;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            names.emplace_back(list.data() + at);
            at += names.back().size() + 1;
        }
        return names;
    }
}

constexpr std::string_view ACCESS_LIST = "system.posix_acl_access";

// The extended attributes, the access list among them unless it is left out.
void copy_attributes(const fs::path& from, int to_fd, const fs::path& to, bool with_access_list) {
    for (const std::string& name : attribute_names(from)) {
        if (!with_access_list && name == ACCESS_LIST) {
            continue;
        }
        std::vector<char> value;
        ssize_t got = -1;
        do {
            const ssize_t size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
            if (size < 0) {
                break;
            }
            value.resize(static_cast<std::size_t>(size));
            got = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
        } while (got < 0 && errno == ERANGE);
        if (got < 0) {
            if (errno == ENODATA) {
                continue;  // removed meanwhile
            }
            fail(errno, from);
        }
        if (::fsetxattr(to_fd, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0 &&
            !privileged_attribute(name)) {
            fail(errno, to);
        }
    }
}

// Owner and group where permitted; then the mode; then the attributes, the access list last so
// that its mask is the one that counts. When the group could not be kept, its rights (in the
// mode and the access list) are not given: they would go to another group.
void keep_attributes(const fs::path& from, int to_fd, const fs::path& to) {
    struct stat original {};
    if (::lstat(from.c_str(), &original) != 0) {
        fail(errno, from);
    }
    mode_t mode = original.st_mode & 0777;
    bool group_kept = true;
    if (::fchown(to_fd, original.st_uid, original.st_gid) != 0 &&
        ::fchown(to_fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
        struct stat made {};
        group_kept = ::fstat(to_fd, &made) == 0 && made.st_gid == original.st_gid;
    }
    if (!group_kept) {
        mode &= ~static_cast<mode_t>(070);
    }
    if (::fchmod(to_fd, mode) != 0) {
        fail(errno, to);
    }
    copy_attributes(from, to_fd, to, group_kept);
}

void flush_folder(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Best effort: the rename has happened; a file system that cannot flush folders
        // (EINVAL) has nothing more to give.
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

NewFile::NewFile(const fs::path& path, unsigned mode) : path_(path) {
    // O_EXCL refuses every existing name, a link too, even one that points nowhere.
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode));
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        fail(errno, path);
    }
}

NewFile::~NewFile() {
    discard();
}

void NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, path_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void NewFile::finish(bool flush) {
    if (flush && ::fsync(fd_) != 0) {
        fail(errno, path_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int code = errno;
        ::unlink(path_.c_str());
        fail(code, path_);
    }
}

void NewFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
}

void remove_leftover(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(errno, path);
    }
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned NO_REPLACE = 1;  // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), NO_REPLACE) == 0) {
        flush_folder(to);
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        fail(errno, errno == ENOENT ? from : to);
    }
#endif
    // A file system without the flag: a link never replaces; where there are no links either
    // (FAT), the check just before the rename is the best there is.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        flush_folder(to);
        return;
    }
    if (errno == EEXIST) {
        fail(EEXIST, to);
    }
    struct stat taken {};
    if (::lstat(to.c_str(), &taken) == 0) {
        fail(EEXIST, to);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail(errno, to);
    }
    flush_folder(to);
}

FileStamp file_stamp(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        fail(errno, path);
    }
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void replace_file(const fs::path& finished, const fs::path& target,
                  const ReplaceOptions& options) {
    {
        const Descriptor file(open_no_follow(finished, O_RDONLY));
        if (file.get() < 0) {
            fail(errno, finished);
        }
        if (options.keep_target_attributes) {
            keep_attributes(target, file.get(), finished);
        }
        // Its data on the disk before its name can point at them.
        if (::fsync(file.get()) != 0) {
            fail(errno, finished);
        }
    }
    if (options.before_check) {
        options.before_check();
    }
    if (options.expected) {
        require_unchanged(target, *options.expected);
    }
    if (::rename(finished.c_str(), target.c_str()) != 0) {
        fail(errno, target);
    }
    flush_folder(target);
}

void keep_attributes_of(const fs::path& from, const fs::path& to) {
    const Descriptor file(open_no_follow(to, O_RDONLY));
    if (file.get() < 0) {
        fail(errno, to);
    }
    keep_attributes(from, file.get(), to);
}

void limit_permissions_to(const fs::path& from, const fs::path& to) {
    struct stat original {};
    if (::stat(from.c_str(), &original) != 0) {
        fail(errno, from);
    }
    const Descriptor file(open_no_follow(to, O_RDONLY));
    if (file.get() < 0) {
        fail(errno, to);
    }
    const mode_t mode = original.st_mode & 0666 & ~current_umask();
    if (::fchmod(file.get(), mode) != 0) {
        fail(errno, to);
    }
}

}  // namespace travik
#endif

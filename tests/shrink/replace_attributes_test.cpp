// What a replaced file keeps on POSIX systems: mode, owner and group, access list, extended
// attributes; and what a new output may show of its input.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shrink/replace.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// Plain numeric ids go straight to the system calls, so no account has to be looked up.
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
constexpr uid_t DAEMON = 1;

// The access list "owner rw, user daemon r, group r, mask r, others" in the form the kernel
// keeps it (system.posix_acl_access), so that no ACL tool is needed.
std::string access_list_with_daemon(std::uint16_t others) {
    // The fields take 2 + 2 + 4 bytes, the 8 bytes of one entry in the attribute.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    // Entries stand in ascending tag order, as the kernel requires. Permission 6 is read and
    // write, 4 is read; only the entry for a named user carries an id, the others hold all ones.
    const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, DAEMON}, {0x04, 4, 0xFFFFFFFF},
                             {0x10, 4, 0xFFFFFFFF}, {0x20, others, 0xFFFFFFFF}};
    // A 4-byte version header comes first, then five entries of 8 bytes: 44 bytes in all.
    std::string out(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(out.data(), &version, 4);
    for (const Entry& e : entries) {
        char bytes[8];
        std::memcpy(bytes, &e.tag, 2);
        std::memcpy(bytes + 2, &e.perm, 2);
        std::memcpy(bytes + 4, &e.id, 4);
        out.append(bytes, 8);
    }
    return out;
}

// A map from name to value, so two files compare equal whatever order the system lists their
// attributes in. Links are not followed.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
    std::map<std::string, std::string> out;
    char names[4096];
    const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
    // The names come back to back, each ended by a zero byte, so "user.comment" moves the position
    // on by 12 + 1. A failed listing returns -1, the loop does not run and the map stays empty.
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const std::string name = names + at;
        // These labels are set by the system's security modules and may differ on a new file
        // without the replace being at fault.
        if (name.starts_with("security.")) {
            continue;
        }
        char value[4096];
        const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        // A value that cannot be read is recorded as empty, since a length of -1 must not reach
        // the string constructor.
        out[name] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    return out;
}

struct stat status_of(const fs::path& path) {
    // Zeroed first, so a failed lstat gives all zeros rather than leftover stack bytes.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// Gives the file the access list and a comment; false when this file system keeps neither.
bool add_access_list_and_comment(const fs::path& path, std::uint16_t others = 0) {
    const std::string acl = access_list_with_daemon(others);
    const std::string comment = "quarterly figures";
    // The first failure stops the chain, which leaves its errno for the caller's skip message.
    return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0 &&
           ::setxattr(path.c_str(), "user.comment", comment.data(), comment.size(), 0) == 0;
}

TEST(replace_attributes, in_place_keeps_mode_owner_access_list_and_attributes) {
    struct Case {
        const char* name;
        mode_t mode;
        bool extras;
    };
    const Case cases[] = {
        {"private 0600", 0600, false},
        {"write-protected 0444", 0444, false},
        {"0640 with user:daemon:r and user.comment", 0640, true},
        {"write-protected 0444 with user:daemon:r and user.comment", 0444, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path target = dir / "in.xlsx";
        write_bytes(target, "original");
        ::chmod(target.c_str(), c.mode);
        // The plain cases come first in the table, so they have already run when a file system
        // without these attributes ends the test here.
        if (c.extras && !add_access_list_and_comment(target)) {
            GTEST_SKIP() << "no access lists or user attributes here: " << std::strerror(errno);
        }
        // Only root can give a file away. With another owner, a new file that merely kept its
        // creator's ids would be noticed.
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(target.c_str(), NOBODY, NOGROUP), 0);
        }
        // Read after the access list and the owner are set, because setting an access list also
        // rewrites the mode bits. The comparison is therefore with what the file really has, not
        // with c.mode.
        const struct stat before = status_of(target);
        const auto attributes = attributes_of(target);
        write_bytes(dir / "in.xlsx.tmp", "shrunk");
        ReplaceOptions options;
        options.keep_target_attributes = true;
        // Stamped after the last change to the target, so the replace finds it as expected.
        options.expected = file_stamp(target);
        replace_file(dir / "in.xlsx.tmp", target, options);

        EXPECT_EQ(read_bytes(target), "shrunk");
        const struct stat after = status_of(target);
        // 07777 keeps the permission, set-id and sticky bits and drops the file type.
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_NE(after.st_ino, before.st_ino);  // a new file, put in place in one step
        EXPECT_EQ(attributes_of(target), attributes);
    }
}

// Runs body in a child process as nobody and returns its exit code (77: could not switch).
template <class Body>
int as_nobody(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Setting the real, effective and saved ids together leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOGROUP, NOGROUP, NOGROUP) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
            ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code and reports -1, which no caller takes for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a folder that others may write, the workbook of another user and group: the replace
// goes through with what may be kept, and never gives the group's rights to another group.
TEST(replace_attributes, an_unprivileged_replace_never_hands_group_rights_to_another_group) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to set up another user's file and to run as nobody";
    }
    ScratchDir dir;
    // The outer folder is opened to 0755 so that nobody can pass through it, and the inner one is
    // given to nobody, who can then create and rename files there. The workbook itself stays with
    // root.
    fs::create_directory(dir / "shared");
    ::chmod(dir.path().c_str(), 0755);
    ::chown((dir / "shared").c_str(), NOBODY, NOGROUP);
    const fs::path target = dir / "shared" / "in.xlsx";
    write_bytes(target, "original");
    ::chmod(target.c_str(), 0644);
    // Read permission for others lets nobody read the workbook and its user attributes.
    if (!add_access_list_and_comment(target, 4)) {
        GTEST_SKIP() << "no access lists or user attributes here";
    }
    // Exceptions are caught inside the child, so they cannot unwind into its copy of the test
    // runner; the parent sees only the exit code.
    const int code = as_nobody([&] {
        try {
            write_bytes(dir / "shared" / "in.xlsx.tmp", "shrunk");
            ReplaceOptions options;
            options.keep_target_attributes = true;
            replace_file(dir / "shared" / "in.xlsx.tmp", target, options);
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    });
    if (code == 77) {
        GTEST_SKIP() << "cannot run as nobody here";
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(read_bytes(target), "shrunk");
    const struct stat after = status_of(target);
    // An unprivileged process cannot give files to root, so the new file stays with its creator.
    EXPECT_EQ(after.st_uid, NOBODY);
    EXPECT_EQ(after.st_gid, NOGROUP);
    EXPECT_EQ(after.st_mode & 0070, 0U);  // root's group had r; nogroup gets nothing
    const auto attributes = attributes_of(target);
    // The list grants rights and is dropped whole; the comment grants none and is kept.
    EXPECT_EQ(attributes.count("system.posix_acl_access"), 0U);
    EXPECT_EQ(attributes.at("user.comment"), "quarterly figures");
}

TEST(replace_attributes, a_new_output_is_never_more_readable_than_its_input) {
    // The umask can only be read by setting it, so it is put back at once.
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    struct Case {
        mode_t input;
        mode_t output;
    };
    // Execute bits are not carried over: 0755 gives 0644. With a umask of 022, 0666 also ends at
    // 0644.
    const Case cases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {0666, 0666 & ~umask_now},
                          {0444, 0444}, {0755, 0644 & ~umask_now}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ScratchDir dir;
        write_bytes(dir / "in.xlsx", "workbook");
        ::chmod((dir / "in.xlsx").c_str(), c.input);
        // The output starts wide open at 0666, so any tighter mode found below was set by the
        // call.
        write_bytes(dir / "out.xlsx", "");
        ::chmod((dir / "out.xlsx").c_str(), 0666);
        limit_permissions_to(dir / "in.xlsx", dir / "out.xlsx");
        EXPECT_EQ(status_of(dir / "out.xlsx").st_mode & 0777, c.output & ~umask_now);
        // And a copy made new takes the same.
        copy_to_new_file(dir / "in.xlsx", dir / "copy.xlsx");
        EXPECT_EQ(status_of(dir / "copy.xlsx").st_mode & 0777, c.output & ~umask_now);
    }
}

TEST(replace_attributes, a_backup_copy_keeps_everything_the_original_has) {
    ScratchDir dir;
    write_bytes(dir / "in.xlsx", "original");
    ::chmod((dir / "in.xlsx").c_str(), 0640);
    if (!add_access_list_and_comment(dir / "in.xlsx")) {
        GTEST_SKIP() << "no access lists or user attributes here";
    }
    copy_to_new_file(dir / "in.xlsx", dir / "in.xlsx.bak");
    // The copy alone takes only limited permissions; this second call brings over the access list
    // and the attributes.
    keep_attributes_of(dir / "in.xlsx", dir / "in.xlsx.bak");
    // The access list leaves the mode at 0640: owner 6, the mask's 4 shown as the group bits,
    // others 0.
    EXPECT_EQ(status_of(dir / "in.xlsx.bak").st_mode & 0777, 0640U);
    EXPECT_EQ(attributes_of(dir / "in.xlsx.bak"), attributes_of(dir / "in.xlsx"));
}

}  // namespace
}  // namespace travik

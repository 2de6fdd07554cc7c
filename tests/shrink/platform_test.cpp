#include "shrink/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#ifndef _WIN32
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "tests/support/fixtures.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace travik {
namespace {

TEST(platform, normalises_paths_taken_from_the_user) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
#ifdef _WIN32
        {"C:/Users/a/b.xlsx", "C:\\Users\\a\\b.xlsx"},
        {"C:\\Users\\\\a\\.\\b.xlsx", "C:\\Users\\a\\b.xlsx"},
        {"C:\\a\\..\\b.xlsx", "C:\\a\\..\\b.xlsx"},  // ".." stays: it may cross a link
        {"C:", "C:"},
        {"C:\\", "C:\\"},
        {"d:relative\\x.xlsx", "d:relative\\x.xlsx"},  // the current folder of drive D
        {"\\\\server\\share\\书\\b.xlsx", "\\\\server\\share\\书\\b.xlsx"},
        {"//server/share//b.xlsx", "\\\\server\\share\\b.xlsx"},
        {"\\\\\\server\\share", "\\\\server\\share"},
        {"\\数据\\报告.xlsx", "\\数据\\报告.xlsx"},
        {"a/b/", "a\\b"},
        {"./a.xlsx", "a.xlsx"},
        {"", ""},
#else
        {"/home/a/b.xlsx", "/home/a/b.xlsx"},
        {"/home//a///b.xlsx", "/home/a/b.xlsx"},
        {"/home/./a/./b.xlsx", "/home/a/b.xlsx"},
        {"/home/a/../b.xlsx", "/home/a/../b.xlsx"},  // ".." stays: it may cross a link
        {"a/b/", "a/b"},
        {"./a.xlsx", "a.xlsx"},
        {"//", "/"},
        {"", ""},
        {"/数据/报告.xlsx", "/数据/报告.xlsx"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(normalise_path_text(c.in), c.out);
    }
}

TEST(platform, utf8_paths_round_trip) {
    const std::string name = "报告_图片缩小.xlsx";
    EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
    EXPECT_EQ(lower_extension(path_from_utf8("Book.XLSX")), ".xlsx");
    EXPECT_EQ(lower_extension(path_from_utf8("archive.tar.GZ")), ".gz");
    EXPECT_EQ(lower_extension(path_from_utf8("noext")), "");
}

TEST(platform, resolves_links_and_dot_segments_also_for_missing_files) {
    testing::ScratchDir dir;
    fs::create_directory(dir / "real");
    testing::write_bytes(dir / "real" / "a.xlsx", "x");
    EXPECT_TRUE(same_path_names(resolve_path(dir / "real" / ".." / "real" / "a.xlsx"),
                                resolve_path(dir / "real" / "." / "a.xlsx")));
#ifdef _WIN32
    // NTFS compares names without regard to case, also beyond ASCII.
    EXPECT_TRUE(same_path_names(resolve_path(dir / "real" / "a.xlsx"),
                                resolve_path(dir / "REAL" / "A.XLSX")));
    EXPECT_TRUE(same_path_names(path_from_utf8("C:\\数据\\Ärger.xlsx"),
                                path_from_utf8("c:\\数据\\äRGER.XLSX")));
    EXPECT_FALSE(same_path_names(resolve_path(dir / "real" / "a.xlsx"),
                                 resolve_path(dir / "real" / "b.xlsx")));
#else
    EXPECT_FALSE(same_path_names(resolve_path(dir / "real" / "a.xlsx"),
                                 resolve_path(dir / "real" / "A.xlsx")));  // case matters here
#endif
    // Links need a privilege on Windows; where they cannot be made, there is nothing to resolve.
    std::error_code ec;
    fs::create_directory_symlink(dir / "real", dir / "link", ec);
    if (ec) {
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    EXPECT_TRUE(same_path_names(resolve_path(dir / "link" / "a.xlsx"),
                                resolve_path(dir / "real" / "." / "a.xlsx")));
    EXPECT_TRUE(same_path_names(resolve_path(dir / "real" / ".." / "real" / "new.xlsx"),
                                resolve_path(dir / "link" / "new.xlsx")));
}

// Chinese and emoji names (UTF-16 surrogate pairs on Windows) and paths longer than the old
// 260-character limit survive the round trip through the file system.
TEST(platform, keeps_unicode_names_and_long_paths) {
    testing::ScratchDir dir;
    const fs::path unicode = dir / "报告 📊 表.xlsx";
    testing::write_bytes(unicode, "x");
    bool found = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        found = found || path_to_utf8(entry.path().filename()) == "报告 📊 表.xlsx";
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(same_path_names(resolve_path(unicode), resolve_path(unicode)));

    fs::path deep = dir.path();
    while (path_to_utf8(deep).size() < 300) {
        deep /= path_from_utf8("文件夹_folder_0123456789");
    }
    fs::create_directories(deep);
    testing::write_bytes(deep / "book.xlsx", "long");
    EXPECT_EQ(testing::read_bytes(deep / "book.xlsx"), "long");
    EXPECT_GT(path_to_utf8(resolve_path(deep / "book.xlsx")).size(), 300U);
}

#ifdef _WIN32
TEST(platform, describes_the_machine_from_the_system) {
    const std::string description = os_description();
    EXPECT_TRUE(description.starts_with("Windows ")) << description;
    EXPECT_EQ(description.find('\n'), std::string::npos) << description;
    EXPECT_EQ(line_end(), "\r\n");
    // The home folder is the profile folder, not HOME, which Windows programs do not set.
    wchar_t profile[4096] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"USERPROFILE", profile, 4096), 0U);
    EXPECT_EQ(home_folder(), fs::path(profile));
    EXPECT_TRUE(fs::is_directory(temp_folder())) << path_to_utf8(temp_folder());
    EXPECT_FALSE(system_message(ENOSPC).empty());
}
#else
// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(platform, describes_the_machine_from_the_system) {
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    const std::string description = os_description();
    // One line of the failure log: the system, its release and the machine.
    EXPECT_EQ(description.find('\n'), std::string::npos) << description;
    EXPECT_EQ(description.rfind(std::string(name.sysname) + " " + name.release, 0), 0U)
        << description;
    EXPECT_NE(description.find(name.machine), std::string::npos) << description;
    EXPECT_EQ(line_end(), "\n");
    EXPECT_EQ(system_message(ENOSPC), std::strerror(ENOSPC));
}

TEST(platform, home_and_temporary_folders_follow_the_environment) {
    testing::ScratchDir dir;
    fs::create_directory(dir / "home");
    fs::create_directory(dir / "tmp");
    {
        const ScopedEnv home("HOME", (dir / "home").c_str());
        const ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
        EXPECT_EQ(home_folder(), dir / "home");
        EXPECT_EQ(temp_folder(), dir / "tmp");
    }
    {
        // An empty HOME falls back to the account's entry, never to an empty path.
        const ScopedEnv home("HOME", "");
        const passwd* entry = getpwuid(getuid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(home_folder(), fs::path(entry->pw_dir));
    }
}
#endif

}  // namespace
}  // namespace travik

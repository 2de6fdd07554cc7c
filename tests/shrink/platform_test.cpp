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

namespace travik {
namespace {

TEST(platform, normalises_paths_taken_from_the_user) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"/home/a/b.xlsx", "/home/a/b.xlsx"},
        {"/home//a///b.xlsx", "/home/a/b.xlsx"},
        {"/home/./a/./b.xlsx", "/home/a/b.xlsx"},
        {"/home/a/../b.xlsx", "/home/a/../b.xlsx"},  // ".." stays: it may cross a link
        {"a/b/", "a/b"},
        {"./a.xlsx", "a.xlsx"},
        {"//", "/"},
        {"", ""},
        {"/数据/报告.xlsx", "/数据/报告.xlsx"},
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
    fs::create_directory_symlink(dir / "real", dir / "link");

    EXPECT_TRUE(same_path_names(resolve_path(dir / "link" / "a.xlsx"),
                                resolve_path(dir / "real" / "." / "a.xlsx")));
    EXPECT_TRUE(same_path_names(resolve_path(dir / "real" / ".." / "real" / "new.xlsx"),
                                resolve_path(dir / "link" / "new.xlsx")));
    EXPECT_FALSE(same_path_names(resolve_path(dir / "real" / "a.xlsx"),
                                 resolve_path(dir / "real" / "A.xlsx")));  // case matters here
}

#ifndef _WIN32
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

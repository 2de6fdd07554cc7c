#include "shrink/platform.h"

#include <gtest/gtest.h>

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

TEST(platform, describes_the_machine) {
    EXPECT_EQ(line_end(), "\n");
    EXPECT_FALSE(os_description().empty());
    EXPECT_FALSE(home_folder().empty());
    EXPECT_FALSE(temp_folder().empty());
    EXPECT_FALSE(system_message(ENOSPC).empty());
}

}  // namespace
}  // namespace travik

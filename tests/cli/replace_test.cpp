// travik-cli putting its results in place: links, planted names, permissions and attributes,
// and a workbook saved anew while it was being shrunk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_runner.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::read_bytes;
using testing::write_bytes;

const std::vector<std::string> SIZE = {"--max-width", "150", "--max-height", "150"};

std::vector<std::string> with_size(std::vector<std::string> args) {
    args.insert(args.end(), SIZE.begin(), SIZE.end());
    return args;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string attribute(const fs::path& path, const char* name) {
    char value[256];
    const ssize_t got = ::lgetxattr(path.c_str(), name, value, sizeof value);
    return got < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(got));
}

class Replace : public Cli {
  protected:
    // No pictures: travik-cli copies such a workbook as it is.
    void write_plain(const std::string& name) {
        fs::create_directories((scratch_ / name).parent_path());
        testing::write_workbook(scratch_ / name, {});
    }
    bool is_workbook(const fs::path& path) {
        return testing::read_zip(path).size() >= testing::workbook_members().size();
    }
};

TEST_F(Replace, in_place_on_a_link_shrinks_its_target_and_keeps_the_link) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"named", {"in/link.xlsx", "--in-place", "--backup"}},
        {"found in a folder", {"-r", "in", "--in-place", "--backup"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch_ / "in");
        fs::remove_all(scratch_ / "real");
        write_book("real/book.xlsx");
        fs::create_directories(scratch_ / "in");
        fs::create_symlink("../real/book.xlsx", scratch_ / "in/link.xlsx");
        const std::string original = read_bytes(scratch_ / "real/book.xlsx");

        const CliRun r = run(with_size(c.args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(scratch_ / "in/link.xlsx"));
        EXPECT_EQ(fs::read_symlink(scratch_ / "in/link.xlsx"), "../real/book.xlsx");
        EXPECT_LT(fs::file_size(scratch_ / "real/book.xlsx"), original.size());
        EXPECT_TRUE(is_workbook(scratch_ / "real/book.xlsx"));
        // The backup is the original's bytes in a file of its own, never a link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch_ / "in/link.xlsx.bak")));
        EXPECT_TRUE(read_bytes(scratch_ / "in/link.xlsx.bak") == original);
        EXPECT_FALSE(fs::exists(scratch_ / "real/book.xlsx.tmp"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / "in/link.xlsx.tmp")));
    }
}

TEST_F(Replace, in_place_keeps_mode_access_list_and_attributes) {
    for (const mode_t mode : {0600, 0444, 0640}) {
        SCOPED_TRACE(mode);
        const fs::path book = scratch_ / "in/book.xlsx";
        fs::remove_all(scratch_ / "in");
        write_book("in/book.xlsx");
        const std::string comment = "quarterly figures";
        if (::setxattr(book.c_str(), "user.comment", comment.data(), comment.size(), 0) != 0) {
            GTEST_SKIP() << "no user attributes here";
        }
        ::chmod(book.c_str(), mode);
        const std::string original = read_bytes(book);
        const CliRun r = run(with_size({"in/book.xlsx", "--in-place"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_LT(fs::file_size(book), original.size());
        EXPECT_EQ(mode_of(book), mode);
        EXPECT_EQ(attribute(book, "user.comment"), comment);
    }
}

TEST_F(Replace, outputs_are_never_more_readable_than_their_input) {
    write_book("in/photos.xlsx");
    write_plain("in/plain.xlsx");
    ::chmod((scratch_ / "in/photos.xlsx").c_str(), 0600);
    ::chmod((scratch_ / "in/plain.xlsx").c_str(), 0600);
    fs::create_directory(scratch_ / "out");
    ASSERT_EQ(run(with_size({"in/photos.xlsx", "photos_small.xlsx"})).status, 0);
    EXPECT_EQ(mode_of(scratch_ / "photos_small.xlsx"), 0600U);
    ASSERT_EQ(run(with_size({"in", "--output-dir", "out"})).status, 0);
    EXPECT_EQ(mode_of(scratch_ / "out/photos.xlsx"), 0600U);  // shrunk
    EXPECT_EQ(mode_of(scratch_ / "out/plain.xlsx"), 0600U);   // copied as it was
}

// Someone who may write the output folder plants "<output>.tmp" as a link to their victim, or
// as a second name of it: nothing of the victim changes, and the output is a file of its own.
TEST_F(Replace, a_planted_temporary_name_is_never_written_through) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        fs::remove_all(scratch_ / "in");
        fs::remove_all(scratch_ / "out");
        write_book("in/photos.xlsx");
        write_plain("in/plain.xlsx");
        fs::create_directory(scratch_ / "out");
        write_bytes(scratch_ / "victim", "the victim's own bytes");
        for (const char* planted : {"out/photos.xlsx.tmp", "out/plain.xlsx.tmp"}) {
            if (hard) {
                fs::create_hard_link(scratch_ / "victim", scratch_ / planted);
            } else {
                fs::create_symlink(scratch_ / "victim", scratch_ / planted);
            }
        }
        const CliRun r = run(with_size({"in", "--output-dir", "out"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(scratch_ / "victim"), "the victim's own bytes");
        EXPECT_EQ(fs::hard_link_count(scratch_ / "victim"), 1U);
        for (const char* output : {"out/photos.xlsx", "out/plain.xlsx"}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch_ / output))) << output;
            EXPECT_TRUE(is_workbook(scratch_ / output)) << output;
        }
        EXPECT_TRUE(read_bytes(scratch_ / "out/plain.xlsx") == read_bytes(scratch_ / "in/plain.xlsx"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / "out/photos.xlsx.tmp")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / "out/plain.xlsx.tmp")));
    }
}

// Where the backup cannot be a hard link (another file system; FAT and network shares alike) it
// is a copy, and a link planted at the copy's temporary name is not followed.
TEST_F(Replace, a_backup_copy_never_follows_a_planted_link) {
    std::error_code ec;
    const fs::path other = fs::path("/dev/shm") / scratch_.path().filename();
    if (!fs::create_directory(other, ec)) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{other};
    write_book("real/book.xlsx");
    fs::create_symlink(scratch_ / "real/book.xlsx", other / "link.xlsx");
    write_bytes(scratch_ / "victim", "the victim's own bytes");
    fs::create_symlink(scratch_ / "victim", other / "link.xlsx.bak.tmp");
    const std::string original = read_bytes(scratch_ / "real/book.xlsx");

    const CliRun r = run(with_size({(other / "link.xlsx").string(), "--in-place", "--backup"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(scratch_ / "victim"), "the victim's own bytes");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(other / "link.xlsx.bak")));
    EXPECT_TRUE(read_bytes(other / "link.xlsx.bak") == original);
    EXPECT_FALSE(fs::exists(fs::symlink_status(other / "link.xlsx.bak.tmp")));
    EXPECT_LT(fs::file_size(scratch_ / "real/book.xlsx"), original.size());
}

// The user saves the workbook (an editor's safe save: written aside, renamed over) while it is
// being shrunk: the new save stays, and no backup of it is left.
TEST_F(Replace, a_workbook_saved_anew_while_it_was_shrunk_is_left_alone) {
    fs::create_directories(scratch_ / "in");
    // Pictures enough for the job to take a while, so that the save lands before it ends even
    // on a busy machine.
    const std::string picture = testing::make_picture(1600, 1200, "png");
    std::vector<testing::Member> pictures;
    for (int i = 1; i <= 8; ++i) {
        pictures.push_back({"xl/media/image" + std::to_string(i) + ".png", picture});
    }
    testing::write_workbook(scratch_ / "in/book.xlsx", pictures);
    testing::write_workbook(scratch_ / "new_save.xlsx",
                            {{"xl/media/image1.png", testing::make_picture(200, 100, "png")}});
    const std::string new_save = read_bytes(scratch_ / "new_save.xlsx");
    CliRun r;
    std::thread cli([&] { r = run(with_size({"in/book.xlsx", "--in-place", "--backup"})); });
    // The job's temporary folder, inside the run's own, shows that it has begun: after the
    // input's stamp was taken.
    auto job_running = [&] {
        std::error_code ec;
        for (const fs::directory_entry& run : fs::directory_iterator(scratch_ / "tmp", ec)) {
            if (run.path().filename().string().starts_with("Travik_") &&
                testing::has_entry_with_prefix(run.path(), "Travik_")) {
                return true;
            }
        }
        return false;
    };
    bool saved = false;
    for (int i = 0; i < 20000 && !saved; ++i) {
        if (job_running()) {
            fs::rename(scratch_ / "new_save.xlsx", scratch_ / "in/book.xlsx");
            saved = true;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    cli.join();
    ASSERT_TRUE(saved) << "the job was never seen running";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in/book.xlsx: failed: changed while it was being shrunk; nothing was "
                         "replaced"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_bytes(scratch_ / "in/book.xlsx") == new_save) << "the new save was replaced";
    EXPECT_FALSE(fs::exists(scratch_ / "in/book.xlsx.bak"));
    EXPECT_FALSE(fs::exists(scratch_ / "in/book.xlsx.tmp"));
}

}  // namespace
}  // namespace travik

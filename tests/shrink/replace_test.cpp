// New files created new, one flushed step to replace a file, and what the step keeps.
#include "shrink/replace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace travik {
namespace {

using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// What a name is made into before a writer comes: each must survive untouched, and the writer
// must fail on it or replace the name itself.
enum class Plant { file, symbolic_link, dangling_link, hard_link, folder };

struct PlantCase {
    const char* name;
    Plant plant;
};

// Shared by the two tests below, which differ in what they do about the occupied name: one opens
// it directly, the other clears it first.
constexpr PlantCase PLANTS[] = {
    {"an existing file", Plant::file},
    {"a symbolic link to a victim", Plant::symbolic_link},
    {"a link that points nowhere", Plant::dangling_link},
    {"a hard link to a victim", Plant::hard_link},
    {"a folder", Plant::folder},
};

// Makes the plant at path; false when this system cannot make links here.
bool plant(Plant kind, const fs::path& path, const fs::path& victim) {
    // The link calls report through ec instead of throwing, so a system without links makes the
    // caller skip the case rather than fail.
    std::error_code ec;
    switch (kind) {
        case Plant::file:
            write_bytes(path, "left from before");
            return true;
        case Plant::symbolic_link:
            fs::create_symlink(victim, path, ec);
            return !ec;
        case Plant::dangling_link:
            // Nothing ever creates "nowhere". A writer that followed the link would make that
            // file, although the link looks absent to a check that follows links.
            fs::create_symlink(victim.parent_path() / "nowhere", path, ec);
            return !ec;
        case Plant::hard_link:
            fs::create_hard_link(victim, path, ec);
            return !ec;
        case Plant::folder:
            fs::create_directory(path);
            return true;
    }
    // Reached only with a value outside the enum, as every enumerator returns above.
    return false;
}

TEST(replace, a_new_file_is_never_opened_over_an_existing_name) {
    for (const PlantCase& c : PLANTS) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_bytes(dir / "victim", "the victim's own bytes");
        if (!plant(c.plant, dir / "out.tmp", dir / "victim")) {
            continue;  // no links on this system
        }
        // The constructor is expected to throw, so the write and the finish run only if the name
        // was wrongly opened; the recorded failure then marks the case.
        try {
            NewFile file(dir / "out.tmp");
            file.write("written through");
            file.finish(true);
            ADD_FAILURE() << "opened an existing name";
        } catch (const FileError& error) {
            // The same error is wanted for all five plants, the dangling link and the folder
            // included: the name being taken is what counts, not what it leads to.
            EXPECT_EQ(error.code(), std::errc::file_exists) << error.what();
        }
        // For the symbolic and hard links, this is where bytes written through the name would show
        // up.
        EXPECT_EQ(read_bytes(dir / "victim"), "the victim's own bytes");
        // symlink_status looks at the name itself; following the dangling link would report that
        // nothing exists.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "out.tmp")));
    }
}

// The way every writer of "<target>.tmp" goes: the leftover name goes, then the file is new.
TEST(replace, a_planted_leftover_is_removed_and_never_written_through) {
    for (const PlantCase& c : PLANTS) {
        // remove_leftover refuses folders, which has a test of its own below.
        if (c.plant == Plant::folder) {
            continue;
        }
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_bytes(dir / "victim", "the victim's own bytes");
        write_bytes(dir / "plain.xlsx.orig", "the workbook");
        if (!plant(c.plant, dir / "plain.xlsx.tmp", dir / "victim")) {
            continue;
        }
        // This has to come first, because the copy must create the name new and would fail on
        // whatever was planted there.
        remove_leftover(dir / "plain.xlsx.tmp");
        copy_to_new_file(dir / "plain.xlsx.orig", dir / "plain.xlsx.tmp");
        replace_file(dir / "plain.xlsx.tmp", dir / "plain.xlsx");
        EXPECT_EQ(read_bytes(dir / "victim"), "the victim's own bytes");
        EXPECT_EQ(read_bytes(dir / "plain.xlsx"), "the workbook");
        // Asked of the name itself, so a planted link that had been moved into place would fail
        // here even if its contents read correctly.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "plain.xlsx")));
        // The hard link plant raised the count to 2. Back at 1, only the extra name was removed,
        // and the output does not share the victim's storage.
        EXPECT_EQ(fs::hard_link_count(dir / "victim"), 1U);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "plain.xlsx.tmp")));
    }
}

TEST(replace, remove_leftover_refuses_a_folder_and_accepts_nothing_there) {
    ScratchDir dir;
    // Nothing to remove counts as success, so writers can call this without checking first.
    EXPECT_NO_THROW(remove_leftover(dir / "absent"));
    fs::create_directory(dir / "folder");
    // The file inside shows that a refused folder is not emptied on the way to the error.
    write_bytes(dir / "folder" / "inside", "kept");
    EXPECT_THROW(remove_leftover(dir / "folder"), FileError);
    EXPECT_EQ(read_bytes(dir / "folder" / "inside"), "kept");
}

TEST(replace, rename_no_replace_never_takes_an_existing_name) {
    ScratchDir dir;
    write_bytes(dir / "new", "new");
    write_bytes(dir / "taken", "someone's");
    // The refused rename must leave both names as they were, which is checked after the catch; the
    // same source is then moved to a free name to show that it is still usable.
    try {
        rename_no_replace(dir / "new", dir / "taken");
        ADD_FAILURE() << "renamed over an existing file";
    } catch (const FileError& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_bytes(dir / "taken"), "someone's");
    EXPECT_EQ(read_bytes(dir / "new"), "new");
    rename_no_replace(dir / "new", dir / "free");
    EXPECT_EQ(read_bytes(dir / "free"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(replace, replaces_the_target_whole_and_leaves_nothing_beside_it) {
    ScratchDir dir;
    write_bytes(dir / "out.xlsx", "old output");
    write_bytes(dir / "out.xlsx.tmp", "new output");
    // With default options there is no stamp to compare, so an existing target is replaced
    // whatever its state.
    replace_file(dir / "out.xlsx.tmp", dir / "out.xlsx");
    EXPECT_EQ(read_bytes(dir / "out.xlsx"), "new output");
    EXPECT_FALSE(fs::exists(dir / "out.xlsx.tmp"));
    // A target that is not there yet is simply made.
    write_bytes(dir / "first.xlsx.tmp", "first");
    replace_file(dir / "first.xlsx.tmp", dir / "first.xlsx");
    EXPECT_EQ(read_bytes(dir / "first.xlsx"), "first");
}

// A save by the user's editor between the job and the replace: the new version stays.
TEST(replace, a_target_changed_after_it_was_read_is_left_alone) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*save)(const fs::path& target);
    };
    const Case cases[] = {
        {"safe save: written aside, renamed over",
         [](const fs::path& target) {
             // A rename puts a different file under the name, while the next case changes the same
             // file in place; the stamp has to notice both. The new text also differs in length,
             // 19 bytes against 27.
             fs::path aside = target;
             aside += ".swp";
             write_bytes(aside, "the user's new save");
             fs::rename(aside, target);
         }},
        {"written in place", [](const fs::path& target) {
             write_bytes(target, "the user's new save");
         }},
        {"removed", [](const fs::path& target) { fs::remove(target); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path target = dir / "in.xlsx";
        write_bytes(target, "the version that was shrunk");
        write_bytes(dir / "in.xlsx.tmp", "shrunk");
        ReplaceOptions options;
        // The stamp is taken before the save below, so it describes the version that the job read.
        options.expected = file_stamp(target);
        options.keep_target_attributes = true;
        // replace_file calls this hook before it compares the stamp, which puts the save inside
        // the narrow gap at a known moment, without threads or waiting.
        options.before_check = [&] { c.save(target); };
        EXPECT_THROW(replace_file(dir / "in.xlsx.tmp", target, options), TargetChanged);
        // After the "removed" save there may be no target to read.
        if (fs::exists(target)) {
            EXPECT_EQ(read_bytes(target), "the user's new save");
        }
        // A refused replace leaves the finished temporary file, so the result of the job is not
        // lost.
        EXPECT_EQ(read_bytes(dir / "in.xlsx.tmp"), "shrunk");
    }
    // Unchanged: replaced.
    ScratchDir dir;
    // The same stamp check without a save in between: it must not stop an ordinary replace.
    write_bytes(dir / "in.xlsx", "the version that was shrunk");
    write_bytes(dir / "in.xlsx.tmp", "shrunk");
    ReplaceOptions options;
    options.expected = file_stamp(dir / "in.xlsx");
    replace_file(dir / "in.xlsx.tmp", dir / "in.xlsx", options);
    EXPECT_EQ(read_bytes(dir / "in.xlsx"), "shrunk");
}

TEST(replace, windows_errors_get_their_own_reasons) {
    struct Case {
        // The codes are plain numbers rather than the Windows macros, so the table also compiles
        // and runs on systems without windows.h.
        unsigned long windows;
        std::errc posix;
    };
    const Case cases[] = {
        {5, std::errc::permission_denied},           // ERROR_ACCESS_DENIED
        {112, std::errc::no_space_on_device},        // ERROR_DISK_FULL
        {39, std::errc::no_space_on_device},         // ERROR_HANDLE_DISK_FULL
        {3, std::errc::no_such_file_or_directory},   // ERROR_PATH_NOT_FOUND
        {2, std::errc::no_such_file_or_directory},   // ERROR_FILE_NOT_FOUND
        {80, std::errc::file_exists},                // ERROR_FILE_EXISTS
        {19, std::errc::read_only_file_system},      // ERROR_WRITE_PROTECT
        {17, std::errc::cross_device_link},          // ERROR_NOT_SAME_DEVICE
        {206, std::errc::filename_too_long},         // ERROR_FILENAME_EXCED_RANGE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(error_from_windows(c.windows), c.posix);
        // None of these reasons may be taken for a file held by another program, which
        // is_file_held reports separately.
        EXPECT_FALSE(is_file_held(error_from_windows(c.windows)));
    }
    // Sharing and lock violations, and a mapped section: another program has the file.
    for (const unsigned long held : {32UL, 33UL, 1224UL}) {
        SCOPED_TRACE(held);
        EXPECT_TRUE(is_file_held(error_from_windows(held)));
    }
    // Anything else keeps the system's own text, never a borrowed "Input/output error".
    const std::error_code other = error_from_windows(1117);  // ERROR_IO_DEVICE
    // Comparing an error_code with an errc goes through its category's mapping, so this also fails
    // for a code of another category that maps to io_error.
    EXPECT_NE(other, std::errc::io_error);
    EXPECT_FALSE(other.message().empty());
}

TEST(replace, the_download_mark_travels_with_the_copy) {
    ScratchDir dir;
    write_bytes(dir / "in.xlsm", "workbook");
    write_bytes(dir / "out.xlsm", "shrunk");
    const std::string mark = "[ZoneTransfer]\r\nZoneId=3\r\n";
    // Where the mark cannot be written there is nothing to copy, so the test is skipped rather
    // than failed.
    try {
        write_bytes(stream_path(dir / "in.xlsm", "Zone.Identifier"), mark);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no alternate streams here: " << error.what();
    }
    copy_stream(stream_path(dir / "in.xlsm", "Zone.Identifier"),
                stream_path(dir / "out.xlsm", "Zone.Identifier"));
    EXPECT_EQ(read_bytes(stream_path(dir / "out.xlsm", "Zone.Identifier")), mark);
    // The mark is stored beside the main contents, and copying it must leave those bytes alone.
    EXPECT_EQ(read_bytes(dir / "out.xlsm"), "shrunk");
    // No mark on the original: none is made.
    write_bytes(dir / "plain.xlsx", "workbook");
    write_bytes(dir / "plain_out.xlsx", "shrunk");
    // A missing source is a normal case: the call must return without throwing and without
    // creating an empty mark.
    copy_stream(stream_path(dir / "plain.xlsx", "Zone.Identifier"),
                stream_path(dir / "plain_out.xlsx", "Zone.Identifier"));
    EXPECT_FALSE(fs::exists(stream_path(dir / "plain_out.xlsx", "Zone.Identifier")));
}

}  // namespace
}  // namespace travik

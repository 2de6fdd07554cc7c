// Many workbooks without the window: the run's promises (every book finished once, then "end";
// nothing starts once stopped) and the step that replaces an original.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "shrink/job/book_runner.h"
#include "tests/support/fixtures.h"

namespace travik::testing {
namespace {

// An empty queue ends the loop, so this gives a run's full event list, in order, only once
// run_books has returned.
std::vector<BookEvent> all_events(BookQueue& queue) {
    std::vector<BookEvent> events;
    while (std::optional<BookEvent> event = queue.try_take()) {
        events.push_back(std::move(*event));
    }
    return events;
}

TEST(BookRunner, each_book_finishes_once_and_the_run_ends_last) {
    ScratchDir dir;
    std::vector<PlannedBook> books;
    for (int i = 0; i < 3; ++i) {
        const fs::path input = dir / ("b" + std::to_string(i) + ".xlsx");
        write_workbook(input, {{"xl/media/image1.png", make_picture(400, 300, "png")}});
        books.push_back({input, dir / ("out" + std::to_string(i) + ".xlsx"), {}, {}});
    }
    // The same books go through twice, the second time with the cancel flag already set: the run
    // must then still report each book as finished, with the outcome stopped, and write no output.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped before the start" : "run");
        std::atomic<bool> cancel{stopped};
        BookRunSettings settings;
        // Both limits lie below the 400 x 300 picture, so each book has something to shrink.
        settings.max_width = 200;
        settings.max_height = 200;
        settings.places = {dir.path(), dir.path()};
        // The settings hold only the flag's address, so the flag has to outlive run_books.
        settings.options.cancel = &cancel;
        BookQueue queue;
        run_books(books, settings, queue);
        const std::vector<BookEvent> events = all_events(queue);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message.kind, "end");
        // One counter per book, indexed by the event's book number. Comparing with {1, 1, 1}
        // catches one book finishing twice while another never does, which a plain total of 3
        // would miss.
        std::vector<int> finished(books.size(), 0);
        for (const BookEvent& event : events) {
            if (event.message.kind == "finished") {
                ++finished[event.book];
                EXPECT_EQ(event.result.outcome,
                          stopped ? BookOutcome::stopped : BookOutcome::shrunk);
            }
        }
        EXPECT_EQ(finished, std::vector<int>(books.size(), 1));
        for (const PlannedBook& book : books) {
            EXPECT_EQ(fs::exists(book.output), !stopped);
            // Clears the first pass's outputs; left in place, they would make the stopped pass
            // look as if it had written them.
            fs::remove(book.output);
        }
    }
}

TEST(BookResult, a_replace_never_overwrites_an_existing_backup) {
    ScratchDir dir;
    write_bytes(dir / "a.xlsx", "original");
    write_bytes(dir / "a.xlsx.tmp", "smaller");
    write_bytes(dir / "a.xlsx.bak", "an older backup");
    const FileStamp stamp = file_stamp(dir / "a.xlsx");
    // The refusal has to leave the smaller file in place too, since the second call below uses it
    // again with the same stamp.
    EXPECT_THROW(replace_with_backup(dir / "a.xlsx", stamp, dir / "a.xlsx.tmp", dir / "a.xlsx.bak"),
                 StepError);
    EXPECT_EQ(read_bytes(dir / "a.xlsx"), "original");
    EXPECT_EQ(read_bytes(dir / "a.xlsx.bak"), "an older backup");
    fs::remove(dir / "a.xlsx.bak");
    replace_with_backup(dir / "a.xlsx", stamp, dir / "a.xlsx.tmp", dir / "a.xlsx.bak");
    EXPECT_EQ(read_bytes(dir / "a.xlsx"), "smaller");
    EXPECT_EQ(read_bytes(dir / "a.xlsx.bak"), "original");
    EXPECT_FALSE(fs::exists(dir / "a.xlsx.tmp"));
}

TEST(BookResult, a_save_made_during_the_job_is_never_replaced) {
    ScratchDir dir;
    write_bytes(dir / "a.xlsx", "original");
    const FileStamp stamp = file_stamp(dir / "a.xlsx");
    // An editor's safe save: written aside, renamed over.
    write_bytes(dir / "saved", "the newer save");
    // The name now leads to another file than the one stamped, which is what replace_with_backup
    // has to notice.
    fs::rename(dir / "saved", dir / "a.xlsx");
    write_bytes(dir / "a.xlsx.tmp", "smaller");
    try {
        replace_with_backup(dir / "a.xlsx", stamp, dir / "a.xlsx.tmp", dir / "a.xlsx.bak");
        ADD_FAILURE() << "replaced a changed workbook";
    } catch (const StepError& error) {
        // The text tells this refusal from a StepError raised for another reason, such as an
        // existing backup.
        EXPECT_EQ(std::string(error.what()), std::string(TARGET_CHANGED));
    }
    EXPECT_EQ(read_bytes(dir / "a.xlsx"), "the newer save");
    EXPECT_FALSE(fs::exists(dir / "a.xlsx.bak"));
}

#ifndef _WIN32
TEST(BookResult, a_replace_keeps_the_mode_and_the_link_and_a_copy_never_writes_through_a_plant) {
    ScratchDir dir;
    write_bytes(dir / "real.xlsx", "original");
    // An owner-only mode is narrower than the usual default for new files, so a mode that was not
    // carried over shows up.
    fs::permissions(dir / "real.xlsx", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(dir / "real.xlsx", dir / "link.xlsx");
    // real_file resolves the link, so the stamp and the replacement concern real.xlsx. Renaming
    // over link.xlsx itself would turn the link into a plain file.
    const FileStamp stamp = file_stamp(real_file(dir / "link.xlsx"));
    write_bytes(dir / "real.xlsx.tmp", "smaller");
    replace_with_backup(real_file(dir / "link.xlsx"), stamp, dir / "real.xlsx.tmp",
                        dir / "link.xlsx.bak");
    EXPECT_TRUE(fs::is_symlink(dir / "link.xlsx"));
    EXPECT_EQ(read_bytes(dir / "link.xlsx"), "smaller");
    // The backup must be a file of its own: a link to real.xlsx would now read "smaller".
    EXPECT_FALSE(fs::is_symlink(dir / "link.xlsx.bak"));
    EXPECT_EQ(read_bytes(dir / "link.xlsx.bak"), "original");
    EXPECT_EQ(fs::status(dir / "real.xlsx").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A planted "<target>.tmp" link is removed, never followed.
    write_bytes(dir / "victim", "not to be touched");
    fs::create_directory(dir / "out");
    fs::create_symlink(dir / "victim", dir / "out" / "copy.xlsx.tmp");
    install_copy(dir / "real.xlsx", dir / "out" / "copy.xlsx", false);
    EXPECT_EQ(read_bytes(dir / "victim"), "not to be touched");
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "copy.xlsx"));
    EXPECT_EQ(read_bytes(dir / "out" / "copy.xlsx"), "smaller");
    EXPECT_EQ(fs::status(dir / "out" / "copy.xlsx").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(BatchPlan, a_taken_name_gives_the_next_free_one) {
    // The set stands in for the disk. Numbering starts at 2 and passes over taken names, so with
    // "B", "B (2)" and "B (3)" gone the answer is "B (4)".
    const std::set<fs::path> taken = {"d/B.xlsx", "d/B (2).xlsx", "d/B (3).xlsx"};
    const auto is_taken = [&](const fs::path& p) { return taken.contains(p); };
    EXPECT_EQ(next_free_name("d/A.xlsx", is_taken), fs::path("d/A.xlsx"));
    EXPECT_EQ(next_free_name("d/B.xlsx", is_taken), fs::path("d/B (4).xlsx"));
}

}  // namespace
}  // namespace travik::testing

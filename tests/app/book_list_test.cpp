// Many workbooks in the window: the list and what is passed over, the three places for the
// results with the exact files made, and the checks before work.
#include "tests/app/book_list_fixture.h"

namespace travik::testing {
namespace {

// The log and status texts are compared word for word below, so the language is set before
// anything is added.
TEST_F(BookListTest, lists_each_workbook_once_and_says_what_it_passed_over) {
    choose("language_combo", "English");
    add_the_mix();
    EXPECT_FALSE(entry("input_entry")->isVisibleTo(app.get()));
    EXPECT_FALSE(entry("output_entry")->isVisibleTo(app.get()));
    EXPECT_TRUE(list()->isVisibleTo(app.get()));
    EXPECT_EQ(column(0), QStringList({"a.xlsx", "b.xlsx", "c.xlsx", "d.xlsm"}));
    EXPECT_EQ(column(4), QStringList({"waiting", "waiting", "waiting", "waiting"}));
    EXPECT_EQ(label("input_label")->text(), "Workbooks");
    EXPECT_EQ(label("output_label")->text(), "Results");
    // The whole log is compared, so an additional line or another order fails too. Its three
    // entries are the 3 files the status line counts.
    EXPECT_EQ(find<QPlainTextEdit>("log_view")->toPlainText(),
              "Passed over " + p(in("a.xlsx")) + ": already in the list.\n" + "Passed over " +
                  p(in("notes.txt")) +
                  ": not an Excel workbook (.xlsx, .xlsm, .xltx, .xltm).\n" + "Passed over " +
                  p(in("old.xls")) +
                  ": only the newer formats can be shrunk; save it as .xlsx first.\n");
    EXPECT_EQ(label("status_label")->text(), "3 file(s) passed over; see the log.");
    // A folder adds what is not listed yet, its sub-folders only with the tick.
    app->add_inputs({p(in())});
    // The folder holds nothing new at its top level and its sub-folders are not entered yet, so
    // the count stays at 4.
    EXPECT_EQ(list()->topLevelItemCount(), 4);
    find<QCheckBox>("sub_folders_check")->setChecked(true);
    // Written only now and only in a sub-folder, e.xlsx can appear in the list only if the tick
    // makes the search go down. d.xlsm in the same folder must not be listed a second time.
    write_workbook(in("north") / "e.xlsx", {});
    script.folder_answers = {p(in())};
    button("add_folder_button")->click();
    EXPECT_EQ(column(0), QStringList({"a.xlsx", "b.xlsx", "c.xlsx", "d.xlsm", "e.xlsx"}));
}

// Two workbooks or more are shown as a list, a single one in the input and output entries. The
// test crosses that border both ways: two picked, one removed, two more dropped.
TEST_F(BookListTest, picking_several_or_removing_down_to_one_switches_list_and_entry) {
    script.several_file_answers = {QStringList{p(in("a.xlsx")), p(in("b.xlsx"))}};
    button("input_button")->click();
    ASSERT_EQ(list()->topLevelItemCount(), 2);
    list()->topLevelItem(0)->setSelected(true);
    button("remove_button")->click();
    // One left: the entries again, as if it had been picked.
    EXPECT_FALSE(list()->isVisibleTo(app.get()));
    EXPECT_EQ(entry("input_entry")->text(), p(in("b.xlsx")));
    // The output name is derived afresh from the workbook that is left: b.xlsx gives b_图片缩小.xlsx
    // in the same folder.
    EXPECT_EQ(entry("output_entry")->text(), p(in("b_图片缩小.xlsx")));
    EXPECT_EQ(label("input_label")->text(), "输入文件");
    // The entry's workbook joins a list made by a later drop of more.
    app->add_inputs({p(in("c.xlsx")), p(in("north") / "d.xlsm")});
    // The workbook from the entry comes first and the dropped ones follow in the order given.
    EXPECT_EQ(column(0), QStringList({"b.xlsx", "c.xlsx", "d.xlsm"}));
    // The Delete key in the list removes as the button does.
    app->show();
    list()->setFocus();
    list()->topLevelItem(2)->setSelected(true);
    // sendEvent hands the events over at once and does not take ownership, so they can live on the
    // stack and the list can be read straight afterwards without running the event loop.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(list(), &press);
    QCoreApplication::sendEvent(list(), &release);
    EXPECT_EQ(column(0), QStringList({"b.xlsx", "c.xlsx"}));
}

TEST_F(BookListTest, the_entry_s_workbook_is_replaced_by_one_and_joined_by_several) {
    script.file_answers = {p(in("a.xlsx"))};
    button("input_button")->click();
    // One more on its own takes its place, as Browse does.
    app->add_inputs({p(in("b.xlsx"))});
    EXPECT_EQ(entry("input_entry")->text(), p(in("b.xlsx")));
    // Given with others (itself among them), it heads the list they make.
    app->add_inputs({p(in("b.xlsx")), p(in("c.xlsx"))});
    // b.xlsx was in the entry and is also among the files given, yet it gets one row only.
    EXPECT_EQ(column(0), QStringList({"b.xlsx", "c.xlsx"}));
}

TEST_F(BookListTest, tab_walks_the_list_and_its_controls_in_reading_order) {
    app->add_inputs({p(in())});
    // The walk below counts only widgets that are shown and enabled, so the state is set first:
    // row 1 is the choice of a results folder, with its entry and button, and a selected row gives
    // the remove button something to act on.
    combo("results_combo")->setCurrentIndex(1);
    list()->topLevelItem(0)->setSelected(true);
    const QStringList expected = {
        "about_button",          "language_combo",    "book_list",     "input_button",
        "add_folder_button",     "remove_button",     "results_combo", "results_folder_entry",
        "results_folder_button", "sub_folders_check", "preset_combo"};
    QStringList walked;
    QWidget* widget = button("about_button");
    // Qt's focus chain is a ring with no end, so the walk stops once it has as many names as
    // expected (11), or after 200 steps if some of them cannot be reached. Widgets without an
    // object name are passed over, so inner parts of a control do not upset the order.
    for (int steps = 0; steps < 200 && walked.size() < expected.size(); ++steps) {
        // What Tab can reach: shown, enabled and taking the focus by Tab.
        if ((widget->focusPolicy() & Qt::TabFocus) != 0 && widget->isVisibleTo(app.get()) &&
            widget->isEnabled() && !widget->objectName().isEmpty()) {
            walked << widget->objectName();
        }
        widget = widget->nextInFocusChain();
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(list()->accessibleName(), "工作簿列表");
    // The label's buddy is the widget its shortcut key moves the focus to, so it has to follow the
    // switch from entry to list.
    EXPECT_EQ(label("input_label")->buddy(), list());
}

// One choice of where results go, with the complete contents expected afterwards in the input
// folder and in the separate results folder. Paths are relative to those folders, with forward
// slashes.
struct PlaceCase {
    const char* name;
    int place;  // the results chooser's row
    std::set<std::string> in_files;
    std::set<std::string> out_files;
};

// Whole sets of names are compared, so a leftover or surplus file fails the test as surely as an
// absent one.
TEST_F(BookListTest, each_place_makes_exactly_its_files_and_reports_every_workbook) {
    const std::set<std::string> inputs = {"a.xlsx",       "b.xlsx",    "c.xlsx",
                                          "north/d.xlsm", "notes.txt", "old.xls"};
    // Takes its set by value and returns it with the six inputs added, since no choice of place
    // removes an input.
    auto with = [&](std::set<std::string> extra) {
        extra.insert(inputs.begin(), inputs.end());
        return extra;
    };
    // a_图片缩小.xlsx stands in the input folder before the run, so it is in each set there. With
    // "beside", a.xlsx therefore goes to the name with (2), while in the results folder the plain
    // name is free. c.xlsx is not a zip archive and gives no result anywhere. b.xlsx gives a
    // result file in the first two cases but no backup in the third, where it is not replaced.
    const PlaceCase cases[] = {
        // a's derived name is taken: the next free one is used.
        {"beside",
         0,
         with({"a_图片缩小.xlsx", "a_图片缩小 (2).xlsx", "b_图片缩小.xlsx",
               "north/d_图片缩小.xlsm"}),
         {}},
        {"folder",
         1,
         with({"a_图片缩小.xlsx"}),
         {"a_图片缩小.xlsx", "b_图片缩小.xlsx", "north/d_图片缩小.xlsm"}},
        // Only the shrunk ones are replaced and backed up.
        {"replace", 2, with({"a_图片缩小.xlsx", "a.xlsx.bak", "north/d.xlsm.bak"}), {}},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_the_folders();
        // Read after the reset and before the run, because the last case replaces a.xlsx itself.
        const std::string a_before = read_bytes(in("a.xlsx"));
        const std::string b_before = read_bytes(in("b.xlsx"));
        run_the_folder(c.place);

        EXPECT_EQ(files_in(in()), c.in_files);
        EXPECT_EQ(files_in(dir / "out"), c.out_files);
        EXPECT_EQ(read_bytes(in("a_图片缩小.xlsx")), "the user's own file");
        EXPECT_EQ(read_bytes(in("b.xlsx")), b_before);
        EXPECT_EQ(read_bytes(in("c.xlsx")), "not a zip archive");
        // The backup must hold the original bytes exactly, and the question is asked once for the
        // run although two workbooks are replaced.
        if (c.place == 2) {
            EXPECT_EQ(read_bytes(in("a.xlsx.bak")), a_before);
            EXPECT_LT(read_bytes(in("a.xlsx")).size(), a_before.size());
            EXPECT_EQ(script.calls_of("ask_yes_no").size(), 1U);
        }
        expect_every_workbook_reported(c.place);
    }
}

TEST_F(BookListTest, problems_found_before_work_name_the_workbook_and_start_nothing) {
    fs::create_directories(dir / "other");
    // A second a.xlsx in another folder derives the same result name as the first, which collides
    // once both go to one results folder.
    write_workbook(dir / "other" / "a.xlsx", {});
    write_bytes(dir / "a_file", "x");
    // This backup matters only when originals are replaced (place 2), so the cases with place 1 do
    // not trip over it.
    write_bytes(in("b.xlsx.bak"), "an older backup");
    choose("language_combo", "English");
    // An empty folder path stands for an empty results folder entry.
    struct Case {
        const char* name;
        int place;
        fs::path folder;
        QString message;
    };
    const Case cases[] = {
        {"two results alike", 1, dir / "out",
         p(in("a.xlsx")) + " and " + p(dir / "other" / "a.xlsx") + " would both write " +
             p(dir / "out" / path_from_utf8("a_图片缩小.xlsx")) + "."},
        {"no folder chosen", 1, {}, "Choose a folder for the results."},
        {"folder missing", 1, dir / "absent",
         "The results folder does not exist: " + p(dir / "absent")},
        {"folder is a file", 1, dir / "a_file",
         "The results folder does not exist: " + p(dir / "a_file")},
        {"backup exists",
         2,
         {},
         p(in("b.xlsx")) +
             ": The backup exists already and is never overwritten: " + p(in("b.xlsx.bak"))},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
#ifndef _WIN32
    // An empty path from the helper leaves this case out.
    if (const fs::path locked = unwritable_folder(dir.path()); !locked.empty()) {
        // Before the last case, which leaves the choice at replacing the originals.
        all.insert(all.end() - 1, {"folder not writable", 1, locked,
                                   "The folder cannot be written to: " + p(locked)});
    }
#endif
    fs::create_directories(dir / "out");
    app->add_inputs({p(in("a.xlsx")), p(in("b.xlsx")), p(dir / "other" / "a.xlsx")});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        // Cleared in each round, so a count of 1 means one box for this case alone.
        script.calls.clear();
        combo("results_combo")->setCurrentIndex(c.place);
        entry("results_folder_entry")->setText(c.folder.empty() ? QString() : p(c.folder));
        button("start_button")->click();
        // An assertion that ends the test, because the next lines index the first call.
        ASSERT_EQ(script.calls.size(), 1U);
        EXPECT_EQ(script.calls[0].kind, "show_warning");
        EXPECT_EQ(script.calls[0].message.toStdString(), c.message.toStdString());
        EXPECT_EQ(running_workers(), 0);
        EXPECT_TRUE(button("start_button")->isEnabled());
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(read_bytes(in("b.xlsx.bak")), "an older backup");
    // Answering no to replacing the originals starts nothing either.
    fs::remove(in("b.xlsx.bak"));
    // The last case left the chooser at replacing the originals. With the old backup gone, the
    // same click now passes the checks and reaches the question.
    script.calls.clear();
    script.yes_no_answers = {false};
    button("start_button")->click();
    EXPECT_EQ(script.calls_of("ask_yes_no").size(), 1U);
    EXPECT_EQ(running_workers(), 0);
    EXPECT_FALSE(fs::exists(in("a.xlsx.bak")));
}

}  // namespace
}  // namespace travik::testing

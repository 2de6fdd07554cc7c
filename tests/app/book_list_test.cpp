// Many workbooks in the window: the list and what is passed over, the three places for the
// results with the exact files made, the checks before work, Stop, and the room it takes.
#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QProgressBar>
#include <QTreeWidget>

#include "shrink/platform.h"
#include "tests/app/app_fixture.h"

namespace travik::testing {
namespace {

class BookListTest : public AppTest {
  protected:
    // Below the input folder; names are UTF-8, which a plain char path is not on Windows.
    fs::path in(std::string_view name = {}) const {
        return name.empty() ? dir / "in" : dir / "in" / path_from_utf8(name);
    }

    void SetUp() override {
        AppTest::SetUp();
        fs::create_directories(in("north"));
        // Shrinkable, nothing to shrink, damaged, and one in a sub-folder.
        write_workbook(in("a.xlsx"), {{"xl/media/image1.png", make_picture(600, 400, "png")}});
        write_workbook(in("b.xlsx"), {{"xl/media/image1.gif", "GIF89a not processed"}});
        write_bytes(in("c.xlsx"), "not a zip archive");
        write_workbook(in("north") / "d.xlsm",
                       {{"xl/media/image1.jpg", make_picture(500, 500, "jpg")}});
        write_bytes(in("notes.txt"), "x");
        write_bytes(in("old.xls"), "x");
        entry("width_entry")->setText("200");
        entry("height_entry")->setText("200");
    }

    QTreeWidget* list() const { return find<QTreeWidget>("book_list"); }
    QString p(const fs::path& path) const { return qs(path_to_utf8(path)); }

    // The four workbooks, with the files the list passes over.
    void add_the_mix() {
        app->add_inputs({p(in("a.xlsx")), p(in("b.xlsx")), p(in("c.xlsx")),
                         p(in("north") / "d.xlsm"), p(in("a.xlsx")), p(in("notes.txt")),
                         p(in("old.xls"))});
    }

    QStringList column(int index) const {
        QStringList out;
        for (int i = 0; i < list()->topLevelItemCount(); ++i) {
            out << list()->topLevelItem(i)->text(index);
        }
        return out;
    }

    void run_to_the_end() {
        ASSERT_TRUE(wait_for([&] {
            app->poll_messages();
            return button("start_button")->isEnabled() && running_workers() == 0 &&
                   app->book_queue->empty();
        }));
    }

    // The inputs as the setup made them, and none of the files a run makes.
    void reset_the_folders() {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        for (const char* made : {"a_图片缩小.xlsx", "a_图片缩小 (2).xlsx", "b_图片缩小.xlsx",
                                 "a.xlsx.bak", "north/d.xlsm.bak", "north/d_图片缩小.xlsm"}) {
            fs::remove(in(made));
        }
        write_bytes(in("a_图片缩小.xlsx"), "the user's own file");
        write_workbook(in("a.xlsx"), {{"xl/media/image1.png", make_picture(600, 400, "png")}});
        write_workbook(in("north") / "d.xlsm",
                       {{"xl/media/image1.jpg", make_picture(500, 500, "jpg")}});
    }

    // A fresh window over the input folder and its sub-folder, run to its end.
    void run_the_folder(int place) {
        app =
            std::make_unique<App>(script.dialogs(), AppPlaces{resource_dir(),
                                                              JobPlaces{dir / "logs", dir / "temp"},
                                                              {TRAVIK_BUILD_TRANSLATIONS}});
        script.calls.clear();
        entry("width_entry")->setText("200");
        entry("height_entry")->setText("200");
        choose("language_combo", "English");
        app->add_inputs({p(in())});
        find<QCheckBox>("sub_folders_check")->setChecked(true);
        app->add_inputs({p(in())});
        ASSERT_EQ(column(0), QStringList({"a.xlsx", "b.xlsx", "c.xlsx", "d.xlsm"}));
        combo("results_combo")->setCurrentIndex(place);
        entry("results_folder_entry")->setText(p(dir / "out"));
        if (place == 2) {
            script.yes_no_answers = {true};
        }
        button("start_button")->click();
        EXPECT_FALSE(button("start_button")->isEnabled());
        EXPECT_TRUE(button("stop_button")->isEnabled());
        run_to_the_end();
    }

    // The states, totals, blocks and boxes of a run of the folder's four workbooks.
    void expect_every_workbook_reported(int place) {
        const QStringList states = column(4);
        ASSERT_EQ(states.size(), 4);
        EXPECT_EQ(states[0], "shrunk");
        EXPECT_EQ(states[1], "unchanged");
        EXPECT_TRUE(states[2].startsWith("failed: ")) << states[2].toStdString();
        EXPECT_EQ(states[3], "shrunk");
        const QString totals = label("size_label")->text();
        EXPECT_TRUE(totals.startsWith("Workbooks shrunk: 2, unchanged: 1, failed: 1. "))
            << totals.toStdString();
        EXPECT_EQ(label("count_label")->text(), "4 / 4");
        EXPECT_EQ(find<QProgressBar>("progress_bar")->value(),
                  find<QProgressBar>("progress_bar")->maximum());
        // One block per workbook, in list order, after the notes made before work.
        const QStringList log = find<QPlainTextEdit>("log_view")->toPlainText().split('\n');
        QStringList heads;
        for (const QString& line : log) {
            if (line.startsWith(QStringLiteral("— "))) {
                heads << line.mid(2);
            }
        }
        EXPECT_EQ(heads, QStringList({p(in("a.xlsx")), p(in("b.xlsx")), p(in("c.xlsx")),
                                      p(in("north") / "d.xlsm")}));
        EXPECT_EQ(log.front().startsWith(p(in("a.xlsx")) + ": "), place == 0);
        const std::vector<DialogCall> infos = script.calls_of("show_info");
        ASSERT_EQ(infos.size(), 1U);
        EXPECT_EQ(infos[0].message, totals);
        EXPECT_TRUE(script.calls_of("show_error").empty());
        EXPECT_TRUE(fs::is_empty(dir / "temp"));
        EXPECT_TRUE(button("open_folder_button")->isEnabled());
        app->open_output_folder();
        EXPECT_EQ(script.calls.back().message, p(place == 1 ? dir / "out" : in()));
    }

    std::set<std::string> files_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) {
                const std::u8string name = e.path().lexically_relative(folder).generic_u8string();
                names.insert(std::string(name.begin(), name.end()));
            }
        }
        return names;
    }
};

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
    EXPECT_EQ(find<QPlainTextEdit>("log_view")->toPlainText(),
              "Passed over " + p(in("a.xlsx")) + ": already in the list.\n" + "Passed over " +
                  p(in("notes.txt")) +
                  ": not an Excel workbook (.xlsx, .xlsm, .xltx, .xltm).\n" + "Passed over " +
                  p(in("old.xls")) +
                  ": only the newer formats can be shrunk; save it as .xlsx first.\n");
    EXPECT_EQ(label("status_label")->text(), "3 file(s) passed over; see the log.");
    // A folder adds what is not listed yet, its sub-folders only with the tick.
    app->add_inputs({p(in())});
    EXPECT_EQ(list()->topLevelItemCount(), 4);
    find<QCheckBox>("sub_folders_check")->setChecked(true);
    write_workbook(in("north") / "e.xlsx", {});
    script.folder_answers = {p(in())};
    button("add_folder_button")->click();
    EXPECT_EQ(column(0), QStringList({"a.xlsx", "b.xlsx", "c.xlsx", "d.xlsm", "e.xlsx"}));
}

TEST_F(BookListTest, picking_several_or_removing_down_to_one_switches_list_and_entry) {
    script.several_file_answers = {QStringList{p(in("a.xlsx")), p(in("b.xlsx"))}};
    button("input_button")->click();
    ASSERT_EQ(list()->topLevelItemCount(), 2);
    list()->topLevelItem(0)->setSelected(true);
    button("remove_button")->click();
    // One left: the entries again, as if it had been picked.
    EXPECT_FALSE(list()->isVisibleTo(app.get()));
    EXPECT_EQ(entry("input_entry")->text(), p(in("b.xlsx")));
    EXPECT_EQ(entry("output_entry")->text(), p(in("b_图片缩小.xlsx")));
    EXPECT_EQ(label("input_label")->text(), "输入文件");
    // The entry's workbook joins a list made by a later drop of more.
    app->add_inputs({p(in("c.xlsx")), p(in("north") / "d.xlsm")});
    EXPECT_EQ(column(0), QStringList({"b.xlsx", "c.xlsx", "d.xlsm"}));
    // The Delete key in the list removes as the button does.
    app->show();
    list()->setFocus();
    list()->topLevelItem(2)->setSelected(true);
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
    EXPECT_EQ(column(0), QStringList({"b.xlsx", "c.xlsx"}));
}

TEST_F(BookListTest, tab_walks_the_list_and_its_controls_in_reading_order) {
    app->add_inputs({p(in())});
    combo("results_combo")->setCurrentIndex(1);
    list()->topLevelItem(0)->setSelected(true);
    const QStringList expected = {
        "about_button",          "language_combo",    "book_list",     "input_button",
        "add_folder_button",     "remove_button",     "results_combo", "results_folder_entry",
        "results_folder_button", "sub_folders_check", "preset_combo"};
    QStringList walked;
    QWidget* widget = button("about_button");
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
    EXPECT_EQ(label("input_label")->buddy(), list());
}

struct PlaceCase {
    const char* name;
    int place;  // the results chooser's row
    std::set<std::string> in_files;
    std::set<std::string> out_files;
};

TEST_F(BookListTest, each_place_makes_exactly_its_files_and_reports_every_workbook) {
    const std::set<std::string> inputs = {"a.xlsx",       "b.xlsx",    "c.xlsx",
                                          "north/d.xlsm", "notes.txt", "old.xls"};
    auto with = [&](std::set<std::string> extra) {
        extra.insert(inputs.begin(), inputs.end());
        return extra;
    };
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
        const std::string a_before = read_bytes(in("a.xlsx"));
        const std::string b_before = read_bytes(in("b.xlsx"));
        run_the_folder(c.place);

        EXPECT_EQ(files_in(in()), c.in_files);
        EXPECT_EQ(files_in(dir / "out"), c.out_files);
        EXPECT_EQ(read_bytes(in("a_图片缩小.xlsx")), "the user's own file");
        EXPECT_EQ(read_bytes(in("b.xlsx")), b_before);
        EXPECT_EQ(read_bytes(in("c.xlsx")), "not a zip archive");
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
    write_workbook(dir / "other" / "a.xlsx", {});
    write_bytes(dir / "a_file", "x");
    write_bytes(in("b.xlsx.bak"), "an older backup");
    choose("language_combo", "English");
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
        script.calls.clear();
        combo("results_combo")->setCurrentIndex(c.place);
        entry("results_folder_entry")->setText(c.folder.empty() ? QString() : p(c.folder));
        button("start_button")->click();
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
    script.calls.clear();
    script.yes_no_answers = {false};
    button("start_button")->click();
    EXPECT_EQ(script.calls_of("ask_yes_no").size(), 1U);
    EXPECT_EQ(running_workers(), 0);
    EXPECT_FALSE(fs::exists(in("a.xlsx.bak")));
}

// Workbooks that take a while: several large pictures each.
void write_slow_books(const fs::path& folder, int count) {
    std::vector<Member> media;
    for (int i = 1; i <= 4; ++i) {
        media.emplace_back("xl/media/image" + std::to_string(i) + ".png",
                           make_picture(1200, 900, "png"));
    }
    write_workbook(folder / "slow0.xlsx", media);
    for (int i = 1; i < count; ++i) {
        fs::copy_file(folder / "slow0.xlsx", folder / ("slow" + std::to_string(i) + ".xlsx"));
    }
}

TEST_F(BookListTest, stop_ends_the_run_leaving_outputs_old_or_complete_and_nothing_temporary) {
    fs::create_directories(dir / "slow");
    write_slow_books(dir / "slow", 24);
    app->add_inputs({p(dir / "slow")});
    button("start_button")->click();
    ASSERT_TRUE(wait_for([&] {
        app->poll_messages();
        return column(4).filter("处理中").size() > 0;
    }));
    button("stop_button")->click();
    EXPECT_FALSE(button("stop_button")->isEnabled());
    run_to_the_end();

    EXPECT_EQ(label("status_label")->text(), "已停止：完成的结果已保存，其余文件保持原样。");
    EXPECT_TRUE(script.calls_of("show_info").empty());
    EXPECT_TRUE(script.calls_of("show_error").empty());
    const QStringList states = column(4);
    EXPECT_GT(states.filter("已停止").size(), 0);
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const fs::path output =
            dir / "slow" / path_from_utf8("slow" + std::to_string(i) + "_图片缩小.xlsx");
        // A result is there exactly for a book shown as done, and then it is whole.
        EXPECT_EQ(fs::exists(output), states[i] == "已缩小");
        if (fs::exists(output)) {
            EXPECT_EQ(read_zip(output).size(), workbook_members().size() + 4);
        }
    }
    for (const auto& e : fs::directory_iterator(dir / "slow")) {
        EXPECT_EQ(lower_extension(e.path()), ".xlsx") << path_to_utf8(e.path());
    }
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
    EXPECT_TRUE(fs::is_empty(dir / "logs"));
}

TEST_F(BookListTest, stop_also_ends_a_single_workbook_without_a_failure_box) {
    fs::create_directories(dir / "slow");
    write_slow_books(dir / "slow", 1);
    entry("input_entry")->setText(p(dir / "slow" / "slow0.xlsx"));
    entry("output_entry")->setText(p(dir / "slow" / "out.xlsx"));
    EXPECT_FALSE(button("stop_button")->isEnabled());
    choose("language_combo", "English");
    button("start_button")->click();
    EXPECT_TRUE(button("stop_button")->isEnabled());
    button("stop_button")->click();
    ASSERT_TRUE(wait_for([&] {
        app->poll_messages();
        return button("start_button")->isEnabled() && running_workers() == 0;
    }));
    EXPECT_FALSE(button("stop_button")->isEnabled());
    EXPECT_EQ(label("status_label")->text(),
              "Stopped: finished results are kept, everything else is as it was.");
    EXPECT_TRUE(script.calls.empty());
    EXPECT_FALSE(fs::exists(dir / "slow" / "out.xlsx"));
    EXPECT_FALSE(has_entry_with_prefix(dir / "slow", "out.xlsx"));
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
}

TEST_F(BookListTest, the_list_and_the_log_share_the_room_down_to_the_smallest_window) {
    app->show();
    app->resize(900, 800);
    QCoreApplication::processEvents();
    const auto* log = find<QPlainTextEdit>("log_view");
    const int log_alone = log->height();
    app->add_inputs({p(in())});
    const int line = QFontMetrics(log->font()).lineSpacing();
    struct Room {
        QSize size;
        int rows;
        int lines;
    };
    // Ten lines of log beside four rows of list at the default size, as with one workbook; the
    // smallest window takes its room from the log.
    for (const Room& room : {Room{QSize(900, 800), 4, 10}, Room{QSize(820, 720), 4, 5}}) {
        SCOPED_TRACE(room.size.height());
        app->resize(room.size);
        QCoreApplication::processEvents();
        EXPECT_GE(list()->viewport()->height(), room.rows * list()->sizeHintForRow(0));
        EXPECT_GE(log->viewport()->height(), room.lines * line);
    }
    // A run's longest status line and totals, in the widest language, still leave the ten.
    choose("language_combo", "English");
    label("status_label")
        ->setText("Stopped: finished results are kept, everything else is as it was.");
    label("size_label")
        ->setText("Workbooks shrunk: 120, unchanged: 10, failed: 10. 3100.40 MB → 410.20 MB");
    app->resize(900, 800);
    QCoreApplication::processEvents();
    EXPECT_GE(log->viewport()->height(), 10 * line);
    EXPECT_GE(log->height(), log_alone - 2);
    // The status line keeps to the buttons' height, and the bar gives way to the totals down to
    // its least width (a style may ask for a wide bar).
    EXPECT_LE(label("status_label")->height(), button("start_button")->height());
    const auto* bar = find<QProgressBar>("progress_bar");
    EXPECT_TRUE(label("size_label")->width() >= label("size_label")->sizeHint().width() ||
                bar->width() <= bar->minimumWidth())
        << bar->width();
    // At the smallest size the log still keeps a few lines.
    app->resize(300, 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(app->size(), QSize(820, 720));
    EXPECT_GE(log->viewport()->height(), 3 * line);
    // Back to one workbook, in the language of before, whose relabelling puts back the status
    // line of an empty input: the window is as it was before the list. (The long status line
    // would wrap below the bar, as it does for one workbook, where a font is wide enough.)
    app->resize(900, 800);
    list()->selectAll();
    button("remove_button")->click();
    choose("language_combo", "简体中文");
    QCoreApplication::processEvents();
    EXPECT_EQ(log->height(), log_alone);
    app->resize(300, 200);
    EXPECT_EQ(app->size(), QSize(820, 720));
}

}  // namespace
}  // namespace travik::testing

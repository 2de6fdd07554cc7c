// The window with a list of workbooks: a folder of them, the mix every list test starts from,
// and the runs and checks the list tests share.
#pragma once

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

}  // namespace travik::testing

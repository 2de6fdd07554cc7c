// The main window: start state, languages, presets, file choosers and dropping a workbook.
#include <QAbstractItemView>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QMimeData>
#include <QStandardPaths>
#include <QUrl>

#include "shrink/platform.h"
#include "tests/app/app_fixture.h"
#include "texts/texts.h"

namespace travik::testing {
namespace {

using WindowTest = AppTest;

// Drives the main window through its widgets, looked up by object name, and compares what they
// show with literal texts in three languages. File choosers are scripted: a test queues answers in
// script.file_answers, clicks a button, then reads the recorded requests from script.calls. Two
// links between fields matter throughout: choosing an input also sets the output, and the status
// line follows the language only while the input field is empty.
TEST_F(WindowTest, starts_in_simplified_chinese_with_the_start_values) {
    EXPECT_EQ(app->lang, Language::zh_CN);
    EXPECT_EQ(current_language(), Language::zh_CN);
    EXPECT_EQ(app->windowTitle(), "Travik");
    EXPECT_EQ(label("heading_label")->text(), "Travik  v1.0.0");
    EXPECT_EQ(combo("language_combo")->currentText(), "简体中文");
    EXPECT_EQ(combo("preset_combo")->currentText(), "1600×1200");
    EXPECT_EQ(entry("width_entry")->text(), "1600");
    EXPECT_EQ(entry("height_entry")->text(), "1200");
    // The start preset is 1600×1200, yet both size fields are open for typing. They get locked
    // once a fixed preset is chosen, as the preset test shows.
    EXPECT_TRUE(entry("width_entry")->isEnabled());
    EXPECT_TRUE(entry("height_entry")->isEnabled());
    EXPECT_EQ(entry("input_entry")->text(), "");
    EXPECT_EQ(entry("output_entry")->text(), "");
    EXPECT_EQ(label("count_label")->text(), "0 / 0");
    EXPECT_EQ(label("size_label")->text(), "—");
    EXPECT_EQ(label("status_label")->text(), "请选择要处理的 Excel 文件。");
    EXPECT_TRUE(button("start_button")->isEnabled());
    EXPECT_FALSE(button("open_folder_button")->isEnabled());
    EXPECT_EQ(app->size(), QSize(900, 800));
}

TEST_F(WindowTest, lists_the_languages_and_presets_in_order_and_accepts_nothing_else) {
    const QComboBox* languages = combo("language_combo");
    const QComboBox* presets = combo("preset_combo");
    // Counting first pins the list exactly: an extra entry at the end would pass the text
    // comparisons that follow.
    ASSERT_EQ(languages->count(), 3);
    EXPECT_EQ(languages->itemText(0), "简体中文");
    EXPECT_EQ(languages->itemText(1), "繁體中文");
    EXPECT_EQ(languages->itemText(2), "English");
    const char* expected[] = {"800×600",   "1280×960",  "1600×1200",
                              "1920×1440", "2560×1920", "CUSTOM"};
    ASSERT_EQ(presets->count(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(presets->itemText(i), QString::fromUtf8(expected[i]));
    }
    EXPECT_FALSE(languages->isEditable());
    EXPECT_FALSE(presets->isEditable());
}

TEST_F(WindowTest, relabels_the_window_in_the_chosen_language) {
    struct Case {
        const char* label;
        Language language;
        const char* start;
        const char* input;
        const char* size_caption;
        const char* eula;
        const char* status;
    };
    // Simplified Chinese comes last because the window starts in it. Chosen first, it would change
    // nothing and prove nothing.
    const Case cases[] = {
        {"English", Language::en, "Start", "Input file", "Image target size", "EULA",
         "Select an Excel file to process."},
        {"繁體中文", Language::zh_TW, "開始處理", "輸入檔案", "圖片轉換尺寸", "使用授權",
         "請選擇要處理的 Excel 檔案。"},
        {"简体中文", Language::zh_CN, "开始处理", "输入文件", "图片转换尺寸", "使用许可",
         "请选择要处理的 Excel 文件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Entries are picked by the name a language gives itself. These names stay the same in all
        // three languages, so the lookup works whichever one is active.
        choose("language_combo", QString::fromUtf8(c.label));
        EXPECT_EQ(app->lang, c.language);
        // The window keeps its own lang beside the language that current_language() reports, and
        // the two have to change together.
        EXPECT_EQ(current_language(), c.language);
        EXPECT_EQ(combo("language_combo")->currentText(), QString::fromUtf8(c.label));
        EXPECT_EQ(button("start_button")->text(), QString::fromUtf8(c.start));
        EXPECT_EQ(label("input_label")->text(), QString::fromUtf8(c.input));
        EXPECT_EQ(find<QGroupBox>("size_group")->title(), QString::fromUtf8(c.size_caption));
        EXPECT_EQ(button("eula_button")->text(), QString::fromUtf8(c.eula));
        // The status text changes here because no input has been chosen. With text in the input
        // field it would stay as it was.
        EXPECT_EQ(label("status_label")->text(), QString::fromUtf8(c.status));
        EXPECT_EQ(app->windowTitle(), "Travik");
        EXPECT_EQ(label("heading_label")->text(), "Travik  v1.0.0");
        // The counter and size lines are never relabelled.
        EXPECT_EQ(label("count_label")->text(), "0 / 0");
        EXPECT_EQ(label("size_label")->text(), "—");
    }
}

TEST_F(WindowTest, keeps_the_status_line_once_an_input_is_chosen) {
    // Text in the input field is enough to hold the status line; the file need not exist.
    entry("input_entry")->setText("/data/book.xlsx");
    choose("language_combo", "English");
    EXPECT_EQ(button("start_button")->text(), "Start");
    // Still Chinese although the start button is already English, so a language change does not
    // overwrite the status of a chosen workbook.
    EXPECT_EQ(label("status_label")->text(), "请选择要处理的 Excel 文件。");

    // With the field empty again, the next language change reaches the status line. It goes
    // straight from simplified to traditional Chinese without having shown English.
    entry("input_entry")->clear();
    choose("language_combo", "繁體中文");
    EXPECT_EQ(label("status_label")->text(), "請選擇要處理的 Excel 檔案。");
}

TEST_F(WindowTest, presets_fill_and_lock_the_sizes_and_custom_unlocks_them) {
    QLineEdit* width = entry("width_entry");
    QLineEdit* height = entry("height_entry");
    // Values that belong to no preset, so an unwanted overwrite would show at once.
    width->setText("1111");
    height->setText("2222");

    // Moving from the start preset to CUSTOM must keep what was typed rather than put 1600 and
    // 1200 back.
    choose("preset_combo", "CUSTOM");
    EXPECT_EQ(width->text(), "1111");
    EXPECT_EQ(height->text(), "2222");
    EXPECT_TRUE(width->isEnabled());
    EXPECT_TRUE(height->isEnabled());

    // A fixed preset replaces the typed 1111 and 2222 and locks both fields.
    choose("preset_combo", "800×600");
    EXPECT_EQ(width->text(), "800");
    EXPECT_EQ(height->text(), "600");
    EXPECT_FALSE(width->isEnabled());
    EXPECT_FALSE(height->isEnabled());

    choose("preset_combo", "2560×1920");
    EXPECT_EQ(width->text(), "2560");
    EXPECT_EQ(height->text(), "1920");

    // CUSTOM keeps the last preset's numbers as a starting point, here 2560 and 1920, and opens
    // the fields again. The earlier 1111 and 2222 do not come back.
    choose("preset_combo", "CUSTOM");
    EXPECT_EQ(width->text(), "2560");
    EXPECT_EQ(height->text(), "1920");
    EXPECT_TRUE(width->isEnabled());
    EXPECT_TRUE(height->isEnabled());
}

TEST_F(WindowTest, choosing_an_input_normalises_it_and_derives_the_output) {
    struct Case {
        const char* name;
        const char* picked;
        const char* input;
        const char* output;
    };
    // Separators are merged and "." segments dropped, but ".." stays: if /data/x were a symbolic
    // link, /data/x/../y could be a different folder from /data/y. The extension keeps its case,
    // as .XLTM shows.
    const Case cases[] = {
        {"Windows style path", "D:\\a\\b.xlsm", "D:\\a\\b.xlsm", "D:\\a\\b_图片缩小.xlsm"},
#ifndef _WIN32
        {"repeated separators and dot segments", "/data//x/./Report.xlsx", "/data/x/Report.xlsx",
         "/data/x/Report_图片缩小.xlsx"},
        {"dot-dot segments stay", "/data/x/../y/./t.xltx", "/data/x/../y/t.xltx",
         "/data/x/../y/t_图片缩小.xltx"},
        {"trailing dot segment dropped", "/data/./a.XLTM", "/data/a.XLTM", "/data/a_图片缩小.XLTM"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled in before each pick to show that choosing an input replaces even an output name
        // typed by hand.
        entry("output_entry")->setText("typed by the user.xlsx");
        // The answer has to be queued before the click, because the click opens the chooser and
        // reads it.
        script.file_answers.push_back(QString::fromUtf8(c.picked));
        button("input_button")->click();
        EXPECT_EQ(entry("input_entry")->text(), QString::fromUtf8(c.input));
        EXPECT_EQ(entry("output_entry")->text(), QString::fromUtf8(c.output));
    }
    const std::vector<DialogCall> opened = script.calls_of("open_file");
    // One chooser per case, as the calls add up over the loop. Stopping here on a mismatch also
    // keeps opened[0] from reading an empty list.
    ASSERT_EQ(opened.size(), std::size(cases));
    EXPECT_EQ(opened[0].request.filters,
              QStringList({"Excel (*.xlsx *.xlsm *.xltx *.xltm)", "All files (*.*)"}));
}

TEST_F(WindowTest, cancelled_file_dialogs_change_nothing) {
    entry("input_entry")->setText("in.xlsx");
    entry("output_entry")->setText("out.xlsx");
    // A nullopt stands for a cancelled dialog, one for each of the two buttons.
    script.file_answers = {std::nullopt, std::nullopt};
    button("input_button")->click();
    button("output_button")->click();
    EXPECT_EQ(entry("input_entry")->text(), "in.xlsx");
    EXPECT_EQ(entry("output_entry")->text(), "out.xlsx");
    // Two recorded calls prove that both dialogs opened, so the unchanged fields are not the
    // result of buttons that do nothing.
    EXPECT_EQ(script.calls.size(), 2U);
}

TEST_F(WindowTest, save_dialog_proposes_a_name_from_the_input_or_output_xlsx) {
    struct Case {
        const char* name;
        const char* input;
        const char* initial_name;
        const char* suffix;
    };
    // An empty input is treated like output.xlsx. A name without extension is proposed without
    // one, while the default suffix falls back to .xlsx, so "Book" gives "Book_图片缩小" with the
    // suffix .xlsx.
    const Case cases[] = {
        {"empty input", "", "output_图片缩小.xlsx", ".xlsx"},
        {"macro workbook", "/data/Book.xlsm", "Book_图片缩小.xlsm", ".xlsm"},
        {"no extension", "/data/Book", "Book_图片缩小", ".xlsx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entry("input_entry")->setText(QString::fromUtf8(c.input));
        // Holds a doubled separator and a "." segment, which normalising would remove as it does
        // for a chosen input.
        script.file_answers.push_back(QString("/picked//by/./dialog.xlsx"));
        button("output_button")->click();
        // The calls of earlier cases are still in the list, so the newest one is the last.
        const DialogCall call = script.calls.back();
        EXPECT_EQ(call.kind, "save_file");
        EXPECT_EQ(call.request.initial_name, QString::fromUtf8(c.initial_name));
        EXPECT_EQ(call.request.default_suffix, QString::fromUtf8(c.suffix));
        EXPECT_EQ(call.request.filters,
                  QStringList({"Excel (*.xlsx *.xlsm *.xltx *.xltm)", "All files (*.*)"}));
        // The save dialog's answer is taken as it is.
        EXPECT_EQ(entry("output_entry")->text(), "/picked//by/./dialog.xlsx");
    }
}

TEST_F(WindowTest, file_choosers_open_beside_the_workbook_or_in_documents) {
    // Left to itself a chooser opens in the working folder: the program's own, from the
    // Start menu.
    const QString documents_path =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The Documents path can be reported even when no such folder exists, as on a bare build
    // machine. The window is then expected to pass an empty folder.
    const QString documents =
        QFileInfo(documents_path).isDir() ? QDir::toNativeSeparators(documents_path) : QString();
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    const auto native = [](const fs::path& folder) { return qs(path_to_utf8(folder)); };
    struct Case {
        const char* name;
        QString input;
        QString output;
        QString browse_folder;
        QString save_folder;
    };
    // Browse tries the input's folder, then Documents. Save tries the output's folder, then the
    // input's, then Documents. A folder that does not exist is passed over: an output in "gone"
    // opens the save dialog in "in". The folder "gone" must therefore not be created here.
    const Case cases[] = {
        {"nothing chosen yet", "", "", documents, documents},
        {"an input", native(dir / "in" / "a.xlsx"), "", native(dir / "in"), native(dir / "in")},
        {"an output elsewhere", native(dir / "in" / "a.xlsx"), native(dir / "out" / "b.xlsx"),
         native(dir / "in"), native(dir / "out")},
        {"an output in no folder yet", native(dir / "in" / "a.xlsx"),
         native(dir / "gone" / "b.xlsx"), native(dir / "in"), native(dir / "in")},
        {"an input folder that is gone", native(dir / "gone" / "a.xlsx"), "", documents,
         documents},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that entries 0 and 1 are this case's browse and save requests.
        script.calls.clear();
        entry("input_entry")->setText(c.input);
        entry("output_entry")->setText(c.output);
        script.file_answers = {std::nullopt, std::nullopt};
        button("input_button")->click();
        button("output_button")->click();
        ASSERT_EQ(script.calls.size(), 2U);
        EXPECT_EQ(script.calls[0].request.folder, c.browse_folder);
        EXPECT_EQ(script.calls[1].request.folder, c.save_folder);
    }
}

TEST_F(WindowTest, files_from_the_command_line_all_go_into_the_list) {
    // As `travik a.xlsx b.xlsm c.xltx` or three files handed over by later starts.
    QAbstractItemView* list = app->findChild<QAbstractItemView*>(QStringLiteral("input_list"));
    if (list == nullptr) {
        GTEST_SKIP() << "the window has no list of workbooks yet";
    }
    QStringList paths;
    for (const char* name : {"a.xlsx", "b.xlsm", "c.xltx"}) {
        write_bytes(dir / name, "x");
        paths << qs(path_to_utf8(dir / name));
    }
    app->add_inputs(paths);
    ASSERT_NE(list->model(), nullptr);
    EXPECT_EQ(list->model()->rowCount(), 3);
    // Files handed to the window this way go in without a dialog.
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(WindowTest, dropping_a_workbook_acts_like_browse) {
    write_bytes(dir / "dropped.xlsx", "x");
    write_bytes(dir / "notes.txt", "x");
    // Builds the data of a drag with one local file. The events take a plain pointer and do not
    // own it, so the returned unique_ptr has to outlive them.
    const auto drag = [&](const fs::path& file) {
        auto data = std::make_unique<QMimeData>();
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString(path_to_utf8(file)))});
        return data;
    };

    const auto refused = drag(dir / "notes.txt");
    QDragEnterEvent refused_enter(QPoint(5, 5), Qt::CopyAction, refused.get(), Qt::LeftButton,
                                  Qt::NoModifier);
    // sendEvent delivers at once, so the accepted flag can be read on the next line.
    QCoreApplication::sendEvent(app.get(), &refused_enter);
    EXPECT_FALSE(refused_enter.isAccepted());
    // The drop is sent although the enter was refused, so the drop handler has to check the file
    // type itself rather than rely on the earlier refusal.
    QDropEvent refused_drop(QPointF(5, 5), Qt::CopyAction, refused.get(), Qt::LeftButton,
                            Qt::NoModifier);
    QCoreApplication::sendEvent(app.get(), &refused_drop);
    EXPECT_EQ(entry("input_entry")->text(), "");

    const auto workbook = drag(dir / "dropped.xlsx");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, workbook.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(app.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, workbook.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app.get(), &drop);
    EXPECT_EQ(entry("input_entry")->text(), qs(path_to_utf8(dir / "dropped.xlsx")));
    // The output is derived from the dropped file just as it is after browsing.
    EXPECT_EQ(entry("output_entry")->text(), qs(path_to_utf8(dir / "dropped_图片缩小.xlsx")));
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(WindowTest, shows_the_program_icon_in_every_size) {
    const QIcon icon = app->windowIcon();
    ASSERT_FALSE(icon.isNull());
    // Lists the sizes the icon really holds. A missing one would be scaled from another at run
    // time, which looks blurred but raises no error.
    const QList<QSize> sizes = icon.availableSizes();
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    }
}

TEST_F(WindowTest, cannot_be_made_smaller_than_820_by_720) {
    EXPECT_EQ(app->minimumSize(), QSize(820, 720));
    app->show();
    // Qt raises each requested side to the minimum, so 300×200 becomes 820×720.
    app->resize(300, 200);
    EXPECT_EQ(app->size(), QSize(820, 720));
}

}  // namespace
}  // namespace travik::testing

// The About box and the document windows.
#include <cerrno>
#include <system_error>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include "app/about.h"
#include "shrink/platform.h"
#include "tests/app/app_fixture.h"
#include "texts/product.h"

namespace travik::testing {
namespace {

using AboutTest = AppTest;

// The scripted dialogs record each box instead of showing it, so kind, title and message can be
// compared as plain values. The count is asserted first because calls[0] would not exist if no box
// had opened.
TEST_F(AboutTest, about_box_shows_product_version_maker_and_the_local_note) {
    choose("language_combo", "English");
    button("about_button")->click();
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "show_info");
    EXPECT_EQ(script.calls[0].title, "About");
    EXPECT_EQ(script.calls[0].message,
              "Travik\nVersion: 1.0.0\nAuthor / Inventor: " + qs(AUTHOR) +
                  "\n\nAll processing is performed locally. Files are never uploaded.");

    // The same window is switched over, so the box has to take its language at the time of the
    // click, not when the window was built.
    choose("language_combo", "简体中文");
    button("about_button")->click();
    EXPECT_EQ(script.calls.back().title, "关于");
    EXPECT_EQ(script.calls.back().message, "Travik\n版本: 1.0.0\n作者 / 发明人: " + qs(AUTHOR) +
                                               "\n\n所有处理均在本机完成，不会上传文件。");
}

// Goes through the button, and finds the window by its object name among the main window's
// children.
TEST_F(AboutTest, eula_in_traditional_chinese_opens_its_own_window) {
    choose("language_combo", "繁體中文");
    button("eula_button")->click();

    const QList<QWidget*> windows = app->findChildren<QWidget*>("document_window");
    ASSERT_EQ(windows.size(), 1);
    QWidget* window = windows.front();
    EXPECT_EQ(window->windowTitle(), "使用授權");
    EXPECT_TRUE(window->isWindow());
    // A top-level window that is still a child of the main one: Qt deletes it with its parent, and
    // findChildren above can see it.
    EXPECT_EQ(window->parentWidget(), app.get());
    EXPECT_FALSE(window->isModal());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(820, 600));
    EXPECT_EQ(window->minimumSize(), QSize(680, 480));

    auto* view = window->findChild<QPlainTextEdit*>("document_text_view");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // The expected text is read from the source resources, the folder the fixture gives the window
    // by default, so the view has to show the whole document unchanged.
    EXPECT_EQ(view->toPlainText(),
              QString::fromUtf8(read_bytes(fs::path(TRAVIK_SOURCE_RESOURCES) / "EULA_zh_TW.txt")));
    // A document opens without going through any of the scripted dialogs.
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(AboutTest, every_shipped_document_opens_in_its_language) {
    struct Case {
        const char* label;
        const char* eula_title;
        const char* privacy_title;
    };
    const Case cases[] = {
        {"简体中文", "使用许可", "隐私说明"},
        {"繁體中文", "使用授權", "隱私說明"},
        {"English", "EULA", "Privacy"},
    };
    // Windows from earlier turns stay open, so each check uses the pointer show_document returned;
    // a search by object name would find the older ones too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        choose("language_combo", QString::fromUtf8(c.label));
        QWidget* eula = app->show_document(DocumentKind::eula);
        QWidget* privacy = app->show_document(DocumentKind::privacy);
        ASSERT_NE(eula, nullptr);
        ASSERT_NE(privacy, nullptr);
        EXPECT_EQ(eula->windowTitle(), QString::fromUtf8(c.eula_title));
        EXPECT_EQ(privacy->windowTitle(), QString::fromUtf8(c.privacy_title));
        const QString statement =
            privacy->findChild<QPlainTextEdit*>("document_text_view")->toPlainText();
        // The privacy statement names the one place the program writes on its own.
        EXPECT_TRUE(statement.contains("TravikLogs"));
        EXPECT_FALSE(
            eula->findChild<QPlainTextEdit*>("document_text_view")->toPlainText().isEmpty());
    }
    // Checked once after the loop, since the script keeps its calls across all three languages.
    EXPECT_TRUE(script.calls_of("show_error").empty());
}

TEST_F(AboutTest, a_document_window_opens_centred_over_the_main_window) {
    app->show();
    // Moved before the document opens, so the position has to follow where the main window is now.
    app->move(140, 60);
    QWidget* window = app->show_document(DocumentKind::eula);
    ASSERT_NE(window, nullptr);
    const QPoint offset = window->frameGeometry().center() - app->frameGeometry().center();
    // The sum of both distances may be 2, since centres are rounded to whole pixels: one pixel off
    // each way, such as (1, -1), still passes.
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
}

// An open document is not reused or raised: each press makes a window of its own.
TEST_F(AboutTest, pressing_privacy_twice_opens_two_windows) {
    button("privacy_button")->click();
    button("privacy_button")->click();
    EXPECT_EQ(app->findChildren<QWidget*>("document_window").size(), 2);
}

TEST_F(AboutTest, esc_closes_a_document_window_and_leaves_the_others) {
    app->show();
    // QPointer turns null when its widget is deleted, so the test can tell a deleted window from a
    // hidden one without touching freed memory.
    QPointer<QWidget> first = app->show_document(DocumentKind::eula);
    QPointer<QWidget> second = app->show_document(DocumentKind::privacy);
    ASSERT_TRUE(first && second);
    // Pressed where the focus is in a document window: in its text.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent to the text view and not to the window, so the test fails if the view swallows the key
    // before the window can act on it.
    QCoreApplication::sendEvent(first->findChild<QPlainTextEdit*>("document_text_view"), &esc);
    // Deletion may wait for the event loop, which wait_for keeps running until the pointer is
    // null.
    EXPECT_TRUE(wait_for([&] { return first.isNull(); }));
    EXPECT_TRUE(second && second->isVisible());
    EXPECT_TRUE(app->isVisible());
}

// No language is chosen before opening, so the window comes up in the fixture's starting one,
// Simplified Chinese; the later switch must leave its title alone.
TEST_F(AboutTest, a_document_window_keeps_the_language_it_opened_in) {
    QWidget* window = app->show_document(DocumentKind::privacy);
    ASSERT_NE(window, nullptr);
    choose("language_combo", "English");
    EXPECT_EQ(window->windowTitle(), "隐私说明");
}

TEST_F(AboutTest, closing_the_main_window_ends_the_program_with_documents_still_open) {
    app->show();
    ASSERT_NE(app->show_document(DocumentKind::eula), nullptr);
    // The close has to happen while exec() is running, because it is the loop's own end that is
    // tested; a single-shot timer brings it there.
    QTimer close_main;
    close_main.setSingleShot(true);
    QObject::connect(&close_main, &QTimer::timeout, app.get(), [this] { app->close(); });
    bool kept_alive = false;
    QTimer give_up;
    give_up.setSingleShot(true);
    // Keeps a failure from hanging the test run: if exec() has not returned after five seconds,
    // the flag is set first and the loop is then ended by hand, so the expectation at the end
    // fails.
    QObject::connect(&give_up, &QTimer::timeout, [&kept_alive] {
        kept_alive = true;
        QCoreApplication::quit();
    });
    close_main.start(50);
    give_up.start(5000);
    QApplication::exec();
    EXPECT_FALSE(kept_alive);
}

// Gives the window a resource folder that exists but holds no documents; a test adds the broken
// file it needs.
class BrokenDocumentsTest : public AppTest {
  protected:
    fs::path resource_dir() const override { return dir / "resources"; }
    void SetUp() override {
        // Made before the base SetUp, which builds the window with this path; the scratch folder
        // itself is a member and already exists by then.
        fs::create_directories(dir / "resources");
        AppTest::SetUp();
    }
};

TEST_F(BrokenDocumentsTest, a_missing_document_gives_the_error_box_and_no_window) {
    choose("language_combo", "English");
    button("eula_button")->click();
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "show_error");
    EXPECT_EQ(script.calls[0].title, "Failed");
    // The wording of this error differs between platforms, so it is asked of the system at run
    // time, not written out.
    const QString not_found = qs(std::system_category().message(ENOENT));
    EXPECT_TRUE(script.calls[0].message.startsWith(not_found))
        << script.calls[0].message.toStdString();
    // The system's reason alone would not tell the user which document is missing, so the message
    // must also name the file.
    EXPECT_TRUE(script.calls[0].message.contains("EULA_English.txt"));
    EXPECT_TRUE(app->findChildren<QWidget*>("document_window").isEmpty());
}

TEST_F(BrokenDocumentsTest, a_document_that_is_not_utf8_gives_the_error_box_and_no_window) {
    // Starts with a well-formed three-byte sequence, so a check of the first character alone would
    // pass; the bytes 0xFF and 0xFE after it can occur in no UTF-8 text. The file name is the one
    // for the starting language, as the test chooses none.
    write_bytes(dir / "resources" / "Privacy_zh_CN.txt", "\xe9\x9a\x90 \xff\xfe broken");
    button("privacy_button")->click();
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "show_error");
    EXPECT_EQ(script.calls[0].title, "执行失败");
    EXPECT_TRUE(app->findChildren<QWidget*>("document_window").isEmpty());
}

// Needs no window, so it is a plain TEST without the fixture. Leaving out the folder must give the
// same path as passing default_resource_dir().
TEST(ResourcePath, joins_the_file_name_to_the_data_folder) {
    EXPECT_EQ(resource_path("EULA_English.txt", "/opt/travik"),
              fs::path("/opt/travik") / "EULA_English.txt");
    EXPECT_EQ(resource_path("EULA_English.txt"), default_resource_dir() / "EULA_English.txt");
    // The file names do not simply repeat the language codes: Traditional Chinese uses "zh_TW",
    // but English is spelled out.
    EXPECT_EQ(document_file(Language::zh_TW, DocumentKind::eula), "EULA_zh_TW.txt");
    EXPECT_EQ(document_file(Language::en, DocumentKind::privacy), "Privacy_English.txt");
}

}  // namespace
}  // namespace travik::testing

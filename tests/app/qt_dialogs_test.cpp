// Qt's real boxes and file dialogs as the window opens them: their buttons in the window's
// language, and a width that shows the whole title.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QMessageBox>

#include "shrink/platform.h"
#include "tests/app/app_fixture.h"

namespace travik::testing {
namespace {

class QtDialogsTest : public AppTest {
  protected:
    Dialogs dialogs_for_app() override { return qt_dialogs(); }

    // Fields for a real workbook whose output already exists, so Start asks first.
    void fill_fields_with_an_existing_output() {
        write_workbook(dir / "book.xlsx", {});
        write_bytes(dir / "book_small.xlsx", "old");
        entry("input_entry")->setText(qs(path_to_utf8(dir / "book.xlsx")));
        entry("output_entry")->setText(qs(path_to_utf8(dir / "book_small.xlsx")));
    }

    // The texts of the overwrite question's buttons, answering No.
    QStringList overwrite_buttons() {
        QStringList texts;
        const bool asked =
            with_next_modal<QMessageBox>([&] { button("start_button")->click(); },
                                         [&](QMessageBox* box) {
                                             for (QAbstractButton* choice : box->buttons()) {
                                                 texts << choice->text();
                                             }
                                             box->button(QMessageBox::No)->click();
                                         });
        EXPECT_TRUE(asked);
        texts.sort();
        return texts;
    }
};

TEST_F(QtDialogsTest, overwrite_question_answers_in_the_window_language_after_each_switch) {
    struct Case {
        const char* language;
        QStringList buttons;
    };
    const Case cases[] = {
        {"简体中文", {"否(&N)", "是(&Y)"}}, {"English", {"&No", "&Yes"}},
        {"繁體中文", {"否(&N)", "是(&Y)"}}, {"简体中文", {"否(&N)", "是(&Y)"}},
        {"English", {"&No", "&Yes"}},
    };
    fill_fields_with_an_existing_output();
    app->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        choose("language_combo", QString::fromUtf8(c.language));
        EXPECT_EQ(overwrite_buttons(), c.buttons);
        // No: nothing started, the old output untouched.
        EXPECT_EQ(running_workers(), 0);
        EXPECT_EQ(read_bytes(dir / "book_small.xlsx"), "old");
    }
}

TEST_F(QtDialogsTest, the_file_dialog_speaks_the_window_language) {
    app->show();
    QString accept_text;
    ASSERT_TRUE(with_next_modal<QFileDialog>(
        [&] { button("input_button")->click(); },
        [&](QFileDialog* dialog) {
            const auto* buttons = dialog->findChild<QDialogButtonBox*>();
            const QAbstractButton* open =
                buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
            accept_text = open ? open->text() : QString();
            dialog->reject();
        }));
    EXPECT_EQ(accept_text, "打开");
    EXPECT_EQ(entry("input_entry")->text(), "");
}

TEST_F(QtDialogsTest, a_box_is_wide_enough_for_its_whole_title) {
    fill_fields_with_an_existing_output();
    choose("language_combo", "English");
    app->show();
    int width = 0;
    QString title;
    ASSERT_TRUE(with_next_modal<QMessageBox>([&] { button("start_button")->click(); },
                                             [&](QMessageBox* box) {
                                                 width = box->width();
                                                 title = box->windowTitle();
                                                 box->button(QMessageBox::No)->click();
                                             }));
    EXPECT_EQ(title, "The output file exists. Overwrite it?");
    EXPECT_GE(width, minimum_box_width(title));
    // Room for the title's text and more: the window manager's icon and buttons share the bar.
    EXPECT_GT(width, QFontMetrics(QApplication::font()).horizontalAdvance(title) + 100);
}

}  // namespace
}  // namespace travik::testing

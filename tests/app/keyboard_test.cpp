// The window from the keyboard and through a screen reader: names, Tab order and Enter.
#include <set>

#include <QAccessible>
#include <QKeyEvent>

#include "tests/app/app_fixture.h"

namespace travik::testing {
namespace {

using KeyboardTest = AppTest;

// Every widget a screen reader announces by a name of its own rather than by its text.
std::vector<QWidget*> named_widgets(QWidget* window) {
    // findChildren searches the whole tree below the window, so an entry inside an editable
    // chooser is returned beside the chooser itself. The window keeps ownership of the widgets;
    // the list only borrows them.
    std::vector<QWidget*> found;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // qobject_cast gives null for a widget of another class, so labels, buttons and check
        // boxes drop out here, while subclasses of the four kinds stay in.
        if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QProgressBar*>(widget) || qobject_cast<QPlainTextEdit*>(widget)) {
            found.push_back(widget);
        }
    }
    return found;
}

TEST_F(KeyboardTest, every_entry_chooser_bar_and_log_has_its_own_name_in_each_language) {
    struct Case {
        const char* language;
        const char* input_name;
        const char* log_name;
    };
    const Case cases[] = {
        {"简体中文", "输入文件", "处理记录"},
        {"繁體中文", "輸入檔案", "處理記錄"},
        {"English", "Input file", "Processing log"},
    };
    app->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        choose("language_combo", QString::fromUtf8(c.language));
        // Four plain entries, five choosers, the entry inside one chooser, the progress bar and
        // the log make the 12 expected below. A new widget of these kinds has to raise that
        // number.
        const std::vector<QWidget*> widgets = named_widgets(app.get());
        // With "Fit under"'s chooser and the entry inside it.
        EXPECT_EQ(widgets.size(), 12U);
        // Sets drop duplicates, so a set as large as the widget list proves that no two widgets
        // share a name: one repeat among 12 would leave 11. The first set takes the widget's own
        // property, the second what its accessibility interface reports.
        std::set<QString> names;
        std::set<QString> announced;
        for (QWidget* widget : widgets) {
            SCOPED_TRACE(widget->objectName().toStdString());
            EXPECT_FALSE(widget->accessibleName().isEmpty());
            names.insert(widget->accessibleName());
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
            // The next lines call through this pointer, so a null one has to end the test here.
            ASSERT_NE(face, nullptr);
            EXPECT_FALSE(face->text(QAccessible::Name).isEmpty());
            announced.insert(face->text(QAccessible::Name));
        }
        EXPECT_EQ(names.size(), widgets.size());
        EXPECT_EQ(announced.size(), widgets.size());
        EXPECT_EQ(entry("input_entry")->accessibleName(), QString::fromUtf8(c.input_name));
        EXPECT_EQ(find<QPlainTextEdit>("log_view")->accessibleName(),
                  QString::fromUtf8(c.log_name));
    }
}

TEST_F(KeyboardTest, each_label_is_tied_to_the_field_it_names) {
    const std::pair<const char*, const char*> pairs[] = {
        {"language_label", "language_combo"}, {"input_label", "input_entry"},
        {"output_label", "output_entry"},     {"preset_label", "preset_combo"},
        {"width_label", "width_entry"},       {"height_label", "height_entry"},
        {"sizing_label", "sizing_combo"},
    };
    for (const auto& [label_name, field_name] : pairs) {
        SCOPED_TRACE(field_name);
        QWidget* field = find<QWidget>(field_name);
        EXPECT_EQ(label(label_name)->buddy(), field);
        // The relation screen readers follow from a field to the label that names it.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(face, nullptr);
        // One relation whose object is the expected label is enough, wherever it stands in the
        // list; an empty list leaves this false.
        bool labelled = false;
        for (const auto& [other, relation] : face->relations(QAccessible::Label)) {
            labelled = labelled || other->object() == label(label_name);
        }
        EXPECT_TRUE(labelled);
    }
}

TEST_F(KeyboardTest, tab_walks_the_window_left_to_right_and_top_to_bottom) {
    const QStringList expected = {
        "about_button",       "language_combo", "input_entry", "input_button", "output_entry",
        "output_button",      "preset_combo",   "palette_check", "width_entry", "height_entry",
        "sizing_combo",       "ppi_combo",      "fit_check",     "fit_combo",   "start_button",
        "open_folder_button", "privacy_button", "eula_button", "log_view"};
    QStringList walked;
    QWidget* widget = button("about_button");
    // The focus chain is a ring, so with a name missing the walk would never end by itself. It
    // stops at 19 names, the length of the expected list, or after 200 widgets, and a short list
    // then fails the comparison.
    for (int steps = 0; steps < 200 && walked.size() < expected.size(); ++steps) {
        // TabFocus is one bit of the policy, so the mask also accepts StrongFocus and WheelFocus.
        // Unnamed inner widgets are stepped over. Whether a widget is enabled is not asked, so a
        // disabled button still holds its place in the order.
        if ((widget->focusPolicy() & Qt::TabFocus) != 0 && !widget->objectName().isEmpty()) {
            walked << widget->objectName();
        }
        widget = widget->nextInFocusChain();
    }
    EXPECT_EQ(walked, expected);
    // Tab leaves the log view instead of typing a tab into it.
    EXPECT_TRUE(find<QPlainTextEdit>("log_view")->tabChangesFocus());
}

TEST_F(KeyboardTest, enter_in_an_entry_or_on_start_starts_the_job_like_the_button) {
    const char* const targets[] = {"input_entry", "output_entry", "width_entry", "height_entry",
                                   "start_button"};
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        for (const char* target : targets) {
            SCOPED_TRACE(target);
            // Each of the ten presses, two keys on five widgets, has to record one call of its
            // own, so the previous press's call is cleared first.
            script.calls.clear();
            QKeyEvent press(QEvent::KeyPress, key,
                            key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            // sendEvent delivers the key straight to the widget and returns once it is handled, so
            // the target needs no focus and the recorded call can be checked at once.
            QCoreApplication::sendEvent(find<QWidget>(target), &press);
            // The empty input is refused exactly as a click on Start refuses it.
            ASSERT_EQ(script.calls.size(), 1U);
            EXPECT_EQ(script.calls[0].kind, "show_warning");
            EXPECT_EQ(script.calls[0].message, "请选择有效的 Excel 文件。");
        }
    }
}

TEST_F(KeyboardTest, the_first_focus_is_the_input_entry_and_the_first_enter_goes_to_start) {
    app->show();
    app->activateWindow();
    EXPECT_EQ(app->focusWidget(), entry("input_entry"));
    EXPECT_TRUE(button("start_button")->isDefault());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(app->focusWidget(), &press);
    // The job's check, not the About box.
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "show_warning");
}

TEST_F(KeyboardTest, enter_on_a_chooser_the_colour_box_or_the_log_presses_start) {
    for (const char* target : {"language_combo", "preset_combo", "palette_check", "log_view"}) {
        SCOPED_TRACE(target);
        script.calls.clear();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(find<QWidget>(target), &press);
        ASSERT_EQ(script.calls.size(), 1U);
        EXPECT_EQ(script.calls[0].kind, "show_warning");
    }
    // With a modifier Enter is not Start's.
    script.calls.clear();
    // The same key on the same box gave a warning in the loop above, so only the modifier can make
    // the difference.
    QKeyEvent with_ctrl(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    QCoreApplication::sendEvent(find<QWidget>("palette_check"), &with_ctrl);
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(KeyboardTest, enter_starts_nothing_while_a_job_runs) {
    // Start is disabled from a job's start to its last message.
    button("start_button")->setEnabled(false);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // The input is still empty, so a press that got through would be recorded as a warning; an
    // empty list shows that the disabled button stopped it.
    QCoreApplication::sendEvent(entry("width_entry"), &press);
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(KeyboardTest, enter_on_another_focused_button_presses_that_button) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // The kind of call tells which button ran: About answers with show_info, whereas Start with
    // its empty input would give show_warning.
    QCoreApplication::sendEvent(button("about_button"), &press);
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "show_info");
    EXPECT_EQ(script.calls[0].title, "关于");
}

}  // namespace
}  // namespace travik::testing

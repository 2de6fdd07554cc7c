// The log view's height: ten lines at the default size, the spare room of a larger window, and
// still a few lines at the smallest.
#include <QFontMetrics>
#include <QGroupBox>
#include <QScrollBar>

#include "tests/app/app_fixture.h"

namespace travik::testing {
namespace {

using LogHeightTest = AppTest;

// Whole lines of the log's font that fit in the log view as it is laid out now.
int visible_lines(const QPlainTextEdit* log) {
    return log->viewport()->height() / QFontMetrics(log->font()).lineSpacing();
}

int log_lines_at(App& window, QSize size) {
    window.resize(size);
    window.show();
    QCoreApplication::processEvents();
    return visible_lines(window.findChild<QPlainTextEdit*>(QStringLiteral("log_view")));
}

TEST_F(LogHeightTest, shows_ten_lines_at_the_default_size_in_every_language) {
    for (const char* language : {"简体中文", "繁體中文", "English"}) {
        SCOPED_TRACE(language);
        choose("language_combo", QString::fromUtf8(language));
        EXPECT_GE(log_lines_at(*app, {900, 800}), 10);
    }
}

TEST_F(LogHeightTest, a_taller_window_gives_its_room_to_the_log_and_the_smallest_keeps_a_few) {
    const int at_default = log_lines_at(*app, {900, 800});
    const int taller = log_lines_at(*app, {900, 1000});
    const QFontMetrics metrics(find<QPlainTextEdit>("log_view")->font());
    // All 200 extra pixels go to the log, give or take the rounding to whole lines.
    EXPECT_GE(taller - at_default, 200 / metrics.lineSpacing() - 1);
    EXPECT_GE(log_lines_at(*app, {820, 720}), 5);
}

}  // namespace
}  // namespace travik::testing

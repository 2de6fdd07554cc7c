// Many workbooks in the window: Stop, and the room the list takes beside the log.
#include "tests/app/book_list_fixture.h"

namespace travik::testing {
namespace {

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

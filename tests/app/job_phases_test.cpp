// The phases of a job as the window shows them, with a stand-in job that posts its messages one
// step at a time: a busy bar while the workbook is checked and while the output is packed, the
// count in between, and the focus back on Start at the end.
#include <atomic>
#include <memory>
#include <thread>

#include <QKeyEvent>

#include "shrink/platform.h"
#include "tests/app/app_fixture.h"

namespace travik::testing {
namespace {

class JobPhasesTest : public AppTest {
  protected:
    // The steps the stand-in job may take, and the steps it has taken.
    struct Steps {
        std::atomic<int> allowed{0};
        std::atomic<int> taken{0};
    };
    std::shared_ptr<Steps> steps = std::make_shared<Steps>();

    void SetUp() override {
        AppTest::SetUp();
        write_bytes(dir / "book.xlsx", "x");
        entry("input_entry")->setText(qs(path_to_utf8(dir / "book.xlsx")));
        entry("output_entry")->setText(qs(path_to_utf8(dir / "book_small.xlsx")));
    }

    void TearDown() override {
        // A failed test must not leave the stand-in waiting.
        steps->allowed = 100;
        AppTest::TearDown();
    }

    // A job whose steps post the given messages, each step once the test allows it.
    void use_job(std::vector<std::vector<JobMessage>> plan) {
        app->run_job = [steps = steps, plan](const JobArgs&, JobQueue& queue, const JobPlaces&,
                                             const JobOptions&) {
            for (const std::vector<JobMessage>& step : plan) {
                const int next = steps->taken + 1;
                while (steps->allowed < next) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                for (const JobMessage& message : step) {
                    queue.put(message);
                }
                steps->taken = next;
            }
        };
    }

    // Lets the job take its next step and shows what it posted.
    void step() {
        const int next = steps->taken + 1;
        steps->allowed = next;
        ASSERT_TRUE(wait_for([&] { return steps->taken >= next; }));
        app->poll_messages();
    }

    bool bar_is_busy() const {
        const QProgressBar* bar = find<QProgressBar>("progress_bar");
        return bar->minimum() == 0 && bar->maximum() == 0;
    }
    QString status() const { return label("status_label")->text(); }
};

TEST_F(JobPhasesTest, checking_counting_and_packing_each_show_as_they_come) {
    use_job({{{"total", "", 0, 2}, {"log", "[成功] a.png", 0, 0}, {"progress", "", 1, 2}},
             {{"progress", "", 2, 2}},
             {{"sizes", "summary", 0, 0}, {"done", "out", 0, 0}}});
    app->show();
    button("start_button")->setFocus();
    button("start_button")->click();
    app->poll_messages();
    // Before "total": the archive is being read and tested.
    EXPECT_TRUE(bar_is_busy());
    EXPECT_EQ(status(), "正在检查工作簿…");
    EXPECT_EQ(label("count_label")->text(), "0 / 0");

    step();
    EXPECT_FALSE(bar_is_busy());
    EXPECT_EQ(find<QProgressBar>("progress_bar")->maximum(), 2);
    EXPECT_EQ(find<QProgressBar>("progress_bar")->value(), 1);
    EXPECT_EQ(status(), "正在处理");
    EXPECT_EQ(label("count_label")->text(), "1 / 2");

    // After the last picture: packing.
    step();
    EXPECT_TRUE(bar_is_busy());
    EXPECT_EQ(status(), "正在打包输出文件…");
    EXPECT_EQ(label("count_label")->text(), "2 / 2");

    step();
    EXPECT_FALSE(bar_is_busy());
    EXPECT_EQ(find<QProgressBar>("progress_bar")->value(), 2);
    EXPECT_EQ(status(), "处理完成，请打开输出文件检查。");
    EXPECT_EQ(script.calls_of("show_info").size(), 1U);
    // Start had the focus, lost it while disabled, and has it again: Enter runs it anew.
    EXPECT_EQ(app->focusWidget(), button("start_button"));
}

TEST_F(JobPhasesTest, a_failure_while_checking_ends_the_busy_bar_and_gives_start_its_focus) {
    use_job({{{"error", "File is not a zip file", 0, 0}}});
    app->show();
    choose("language_combo", "English");
    button("start_button")->setFocus();
    button("start_button")->click();
    app->poll_messages();
    EXPECT_TRUE(bar_is_busy());
    EXPECT_EQ(status(), "Checking the workbook…");
    step();
    EXPECT_FALSE(bar_is_busy());
    EXPECT_EQ(status(), "Failed");
    EXPECT_EQ(script.calls_of("show_error").size(), 1U);
    EXPECT_EQ(app->focusWidget(), button("start_button"));
    EXPECT_FALSE(button("open_folder_button")->isEnabled());
}

TEST_F(JobPhasesTest, a_job_started_from_an_entry_leaves_the_focus_in_it) {
    use_job({{{"total", "", 0, 1}, {"progress", "", 1, 1}, {"done", "out", 0, 0}}});
    app->show();
    entry("width_entry")->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(entry("width_entry"), &press);
    step();
    EXPECT_EQ(status(), "处理完成，请打开输出文件检查。");
    EXPECT_EQ(app->focusWidget(), entry("width_entry"));
}

}  // namespace
}  // namespace travik::testing

// Starting a job and showing what it reports: validation boxes, the overwrite question, the
// queue drained by poll_messages, the log view and the output folder.
// Before Qt, whose signals and slots macros would clash with GLib's headers.
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QScrollBar>
#include <QTimer>

#include "shrink/platform.h"
#include "tests/app/app_fixture.h"
#include "texts/texts.h"

namespace travik::testing {
namespace {

// The tests work in two ways. Some post messages with put() and drain them with one call of
// poll_messages, which shows the window's side without a job. Others fill the fields, click the
// start button and let a real job post into the same queue until run_to_the_end() returns.
class JobControlTest : public AppTest {
  protected:
    QProgressBar* bar() const { return find<QProgressBar>("progress_bar"); }
    QPlainTextEdit* log() const { return find<QPlainTextEdit>("log_view"); }
    QTimer* timer() const { return find<QTimer>("poll_timer"); }

    // Posts as a job would. For "total" the number of pictures goes in count; "progress" has the
    // pictures done in index and the total in count. The other kinds use the text alone.
    void put(std::string kind, std::string text, std::size_t index = 0, std::size_t count = 0) {
        app->message_queue->put(JobMessage{std::move(kind), std::move(text), index, count});
    }

    // The input and output fields for a workbook in the scratch folder.
    fs::path fill_fields(const std::vector<Member>& media, const char* size = "200") {
        const fs::path input = dir / "book.xlsx";
        write_workbook(input, media);
        entry("input_entry")->setText(qs(path_to_utf8(input)));
        entry("output_entry")->setText(qs(path_to_utf8(dir / "book_small.xlsx")));
        // The same limit goes into width and height. With the default of 200, a picture of 400×300
        // is halved to 200×150, while one of 150×120 already fits and is skipped.
        entry("width_entry")->setText(size);
        entry("height_entry")->setText(size);
        return input;
    }

    // Drains the queue until the job has sent its last message and its thread has ended.
    void run_to_the_end() {
        // All three conditions are needed: the last message enables the button while the thread
        // may still be ending, and a message left in the queue would spill into the checks that
        // follow. If the wait times out, the assertion leaves only this helper and the calling
        // test goes on.
        ASSERT_TRUE(wait_for([&] {
            app->poll_messages();
            return button("start_button")->isEnabled() && running_workers() == 0 &&
                   app->message_queue->empty();
        }));
    }
};

TEST_F(JobControlTest, refuses_bad_fields_with_a_warning_and_starts_nothing) {
    struct Case {
        const char* name;
        const char* width;
        bool with_input;
        const char* message;
    };
    // 100 is the border value: the size must be greater than 100, so it is refused although it is
    // a whole number.
    const Case cases[] = {
        {"width of 100", "100", true, "宽度与高度必须是大于100的整数。"},
        {"width with a decimal point", "1600.5", true, "宽度与高度必须是大于100的整数。"},
        {"no input", "1600", false, "请选择有效的 Excel 文件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.calls.clear();
        // Each round starts from valid fields and then spoils one of them, so the warning can have
        // one cause only.
        fill_fields({}, "1600");
        entry("width_entry")->setText(c.width);
        if (!c.with_input) {
            entry("input_entry")->clear();
        }
        button("start_button")->click();
        ASSERT_EQ(script.calls.size(), 1U);
        EXPECT_EQ(script.calls[0].kind, "show_warning");
        EXPECT_EQ(script.calls[0].title, "执行失败");
        EXPECT_EQ(script.calls[0].message, QString::fromUtf8(c.message));
        EXPECT_TRUE(button("start_button")->isEnabled());
        EXPECT_EQ(running_workers(), 0);
        // The status line still has the text of an idle window, so a refused start leaves no trace
        // there.
        EXPECT_EQ(label("status_label")->text(), "请选择要处理的 Excel 文件。");
    }
}

// The two fields hold the same text here. The language is changed after they are filled, and the
// warning must come in the new one.
TEST_F(JobControlTest, the_output_being_the_input_is_refused) {
    fill_fields({});
    entry("output_entry")->setText(entry("input_entry")->text());
    choose("language_combo", "English");
    button("start_button")->click();
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].title, "Failed");
    EXPECT_EQ(script.calls[0].message, "The output file must differ from the input file.");
}

TEST_F(JobControlTest, answering_no_to_the_overwrite_question_leaves_the_window_idle) {
    fill_fields({{"xl/media/image1.png", make_picture(300, 200, "png")}});
    write_bytes(dir / "book_small.xlsx", "an older output");
    // A job that starts empties the log, so this line is still there afterwards only if the answer
    // stopped everything before that point.
    app->append_log("line of an earlier job");
    script.yes_no_answers = {false};

    button("start_button")->click();

    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "ask_yes_no");
    EXPECT_EQ(script.calls[0].title, "输出档案已存在，是否覆盖？");
    EXPECT_EQ(script.calls[0].message, "输出档案已存在，是否覆盖？");
    EXPECT_EQ(running_workers(), 0);
    EXPECT_TRUE(button("start_button")->isEnabled());
    EXPECT_EQ(log()->toPlainText(), "line of an earlier job\n");
    EXPECT_EQ(label("status_label")->text(), "请选择要处理的 Excel 文件。");
    EXPECT_EQ(read_bytes(dir / "book_small.xlsx"), "an older output");
    // A job would have posted at least one message, so the empty queue is further proof that none
    // began.
    EXPECT_TRUE(app->message_queue->empty());
}

// The question depends on something existing at the output path, not on its being a file.
TEST_F(JobControlTest, an_existing_folder_at_the_output_is_asked_about_too) {
    fill_fields({});
    fs::create_directory(dir / "book_small.xlsx");
    script.yes_no_answers = {false};
    button("start_button")->click();
    EXPECT_EQ(script.calls_of("ask_yes_no").size(), 1U);
}

TEST_F(JobControlTest, drains_a_whole_job_and_ends_idle_with_the_folder_button) {
    // Set to a value the messages do not contain, so the 2 checked below must have come from
    // "total".
    bar()->setMaximum(50);
    put("total", "", 0, 2);
    put("log", "[成功] image1.png: 400×300 → 200×150");
    put("progress", "", 1, 2);
    // A kind the window does not know is dropped without stopping the drain: the five messages
    // after it must still be handled.
    put("no such kind", "ignored");
    put("log", "[跳过] image2.png");
    put("progress", "", 2, 2);
    put("sizes", "已缩小：1，已跳过：1，失败：0。1.00 MB → 0.50 MB");
    put("done", "/out/book_small.xlsx");
    bool timer_idle_in_box = false;
    // Runs while the scripted box counts as open. A real modal box runs its own event loop, where
    // an active timer would fire and enter poll_messages a second time.
    script.while_box_open = [&] { timer_idle_in_box = !timer()->isActive(); };
    // Puts the button in the state a running job leaves it in, so that "done" has something to
    // undo.
    button("start_button")->setEnabled(false);

    // One call must empty the queue of all eight messages, not take one for each tick of the
    // timer.
    app->poll_messages();

    EXPECT_TRUE(app->message_queue->empty());
    EXPECT_EQ(bar()->maximum(), 2);
    EXPECT_EQ(bar()->value(), 2);
    EXPECT_EQ(label("count_label")->text(), "2 / 2");
    EXPECT_EQ(label("size_label")->text(), "已缩小：1，已跳过：1，失败：0。1.00 MB → 0.50 MB");
    EXPECT_EQ(log()->toPlainText(), "[成功] image1.png: 400×300 → 200×150\n[跳过] image2.png\n");
    EXPECT_EQ(label("status_label")->text(), "处理完成，请打开输出文件检查。");
    EXPECT_TRUE(button("start_button")->isEnabled());
    EXPECT_TRUE(button("open_folder_button")->isEnabled());
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "show_info");
    EXPECT_EQ(script.calls[0].title, "处理完成");
    EXPECT_EQ(script.calls[0].message, "/out/book_small.xlsx");
    // The next period starts only after the box has closed.
    EXPECT_TRUE(timer_idle_in_box);
    EXPECT_TRUE(timer()->isActive());
    EXPECT_EQ(timer()->interval(), 100);
}

TEST_F(JobControlTest, a_failed_job_shows_its_text_and_keeps_the_folder_button_off) {
    button("start_button")->setEnabled(false);
    put("total", "", 0, 1);
    put("error", "Input archive test failed: xl/media/image1.png\n\nLog: /home/u/TravikLogs/e.log");
    // Switched after the messages were posted: the title and the status take the language in use
    // when they are shown, while the job's own text is passed on as it is.
    choose("language_combo", "English");

    app->poll_messages();

    EXPECT_TRUE(button("start_button")->isEnabled());
    EXPECT_FALSE(button("open_folder_button")->isEnabled());
    EXPECT_EQ(label("status_label")->text(), "Failed");
    // The text keeps its blank line in the log and gets one line end added.
    EXPECT_EQ(log()->toPlainText(),
              "Input archive test failed: xl/media/image1.png\n\nLog: /home/u/TravikLogs/e.log\n");
    ASSERT_EQ(script.calls.size(), 1U);
    EXPECT_EQ(script.calls[0].kind, "show_error");
    EXPECT_EQ(script.calls[0].title, "Failed");
    EXPECT_EQ(script.calls[0].message,
              "Input archive test failed: xl/media/image1.png\n\nLog: /home/u/TravikLogs/e.log");
}

// A Qt progress bar with minimum and maximum both 0 shows an endless busy display, so the maximum
// is raised to 1. The label beside it still gives the true numbers.
TEST_F(JobControlTest, a_total_of_zero_gives_a_maximum_of_one) {
    put("total", "", 0, 0);
    app->poll_messages();
    EXPECT_EQ(bar()->maximum(), 1);
    EXPECT_EQ(label("count_label")->text(), "0 / 0");
}

TEST_F(JobControlTest, the_log_stays_read_only_and_shows_its_end) {
    for (int i = 0; i < 200; ++i) {
        app->append_log(QStringLiteral("line %1").arg(i));
    }
    // The scroll range is settled only once the window has been shown and laid out, hence the pass
    // through the event loop before the checks.
    app->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(log()->isReadOnly());
    EXPECT_TRUE(log()->toPlainText().endsWith("line 198\nline 199\n"));
    const QScrollBar* scroll = log()->verticalScrollBar();
    // Shows that the 200 lines really overflow the view. Without this the next check could pass as
    // 0 equal to 0.
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());
}

TEST_F(JobControlTest, opens_the_output_folder_or_else_the_current_folder) {
    fs::create_directory(dir / "out");
    const QString here = qs(path_to_utf8(fs::current_path()));
    struct Case {
        const char* name;
        QString output;
        QString opened;
    };
    // Just the first case names a folder that exists. An absent folder, a name without a folder
    // part and an empty field all fall back to the current folder.
    const Case cases[] = {
        {"existing folder", qs(path_to_utf8(dir / "out" / "book.xlsx")),
         qs(path_to_utf8(dir / "out"))},
        {"missing folder", qs(path_to_utf8(dir / "absent" / "book.xlsx")), here},
        {"bare file name", "book.xlsx", here},
        {"empty field", "", here},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entry("output_entry")->setText(c.output);
        app->open_output_folder();
        ASSERT_FALSE(script.calls.empty());
        // The calls pile up over the rounds, so the newest one is looked at.
        EXPECT_EQ(script.calls.back().kind, "open_folder");
        EXPECT_EQ(script.calls.back().message, c.opened);
    }
}

TEST_F(JobControlTest, a_folder_no_file_manager_can_open_gives_an_error_box_naming_it) {
    fs::create_directory(dir / "out");
    const QString folder = qs(path_to_utf8(dir / "out"));
    entry("output_entry")->setText(qs(path_to_utf8(dir / "out" / "book.xlsx")));
    struct Case {
        const char* language;
        const char* title;
        QString message;
    };
    const Case cases[] = {
        {"简体中文", "执行失败", "无法打开文件夹：" + folder},
        {"English", "Failed", "The folder could not be opened: " + folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        choose("language_combo", QString::fromUtf8(c.language));
        script.calls.clear();
        // One scripted refusal for each round: the attempt to open is recorded first and the error
        // box second, which gives the two calls.
        script.open_folder_answers = {false};
        app->open_output_folder();
        ASSERT_EQ(script.calls.size(), 2U);
        EXPECT_EQ(script.calls[0].kind, "open_folder");
        EXPECT_EQ(script.calls[1].kind, "show_error");
        EXPECT_EQ(script.calls[1].title, QString::fromUtf8(c.title));
        EXPECT_EQ(script.calls[1].message, c.message);
    }
    // Opened: no box.
    script.calls.clear();
    // The scripted refusals are used up, so opening succeeds now and is the only call.
    app->open_output_folder();
    EXPECT_EQ(script.calls.size(), 1U);
}

TEST_F(JobControlTest, runs_a_whole_job_through_the_window) {
    // One picture for each outcome: 400×300 exceeds the limit of 200 and becomes 200×150, while
    // 150×120 fits already and is skipped.
    fill_fields({{"xl/media/image1.png", make_picture(400, 300, "png")},
                 {"xl/media/image2.jpg", make_picture(150, 120, "jpg")}});
    write_bytes(dir / "book_small.xlsx", "an older output");
    // Leftovers of an earlier job, in the size line here and in the log on the next line, which
    // the start has to wipe.
    label("size_label")->setText("from before");
    app->append_log("from before");
    script.yes_no_answers = {true};
    choose("language_combo", "English");

    button("start_button")->click();

    // The progress area is reset at once, before the first message arrives.
    EXPECT_FALSE(button("start_button")->isEnabled());
    EXPECT_FALSE(button("open_folder_button")->isEnabled());
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(label("count_label")->text(), "0 / 0");
    EXPECT_EQ(label("size_label")->text(), "—");
    // Until "total" the workbook is being read and tested.
    EXPECT_EQ(label("status_label")->text(), "Checking the workbook…");
    // The older line is gone and none has come in, as no message has been drained since the click.
    EXPECT_EQ(log()->toPlainText(), "");

    run_to_the_end();

    EXPECT_EQ(label("count_label")->text(), "2 / 2");
    EXPECT_EQ(bar()->maximum(), 2);
    EXPECT_EQ(bar()->value(), 2);
    // Only the counts are compared. The sizes that follow depend on how well the encoder does, so
    // they are not pinned down.
    EXPECT_TRUE(label("size_label")->text().startsWith("Resized: 1, skipped: 1, failed: 0. "))
        << label("size_label")->text().toStdString();
    EXPECT_EQ(label("status_label")->text(), "Completed. Please verify the output file.");
    EXPECT_TRUE(button("open_folder_button")->isEnabled());
    EXPECT_EQ(log()->toPlainText(), "[OK] image1.png: 400×300 → 200×150\n[SKIP] image2.jpg\n");
    const std::vector<DialogCall> infos = script.calls_of("show_info");
    ASSERT_EQ(infos.size(), 1U);
    EXPECT_EQ(infos[0].title, "Completed");
    EXPECT_EQ(infos[0].message, qs(path_to_utf8(dir / "book_small.xlsx")));
    // The yes to the question must really lead to the older file being replaced.
    EXPECT_NE(read_bytes(dir / "book_small.xlsx"), "an older output");
    EXPECT_TRUE(script.calls_of("show_error").empty());
}

TEST_F(JobControlTest, the_png_colour_box_is_off_at_start_locked_while_a_job_runs_and_reaches_the_job) {
    QCheckBox* box = find<QCheckBox>("palette_check");
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(box->isEnabled());
    EXPECT_EQ(box->text(), "减少 PNG 颜色（更小，看起来相同）");
    choose("language_combo", "English");
    EXPECT_EQ(box->text(), "Reduce PNG colours (smaller, visually the same)");

    // A screenshot that already fits: left alone by default, made smaller with the box ticked.
    const std::string screenshot = encode_image(make_screenshot_like(600, 400), ".png");
    for (const bool ticked : {false, true}) {
        SCOPED_TRACE(ticked ? "ticked" : "not ticked");
        fill_fields({{"xl/media/image1.png", screenshot}}, "1600");
        // Removes what an earlier round may have written, so that the overwrite question does not
        // come up. Removing a file that is not there is no error.
        fs::remove(dir / "book_small.xlsx");
        box->setChecked(ticked);
        button("start_button")->click();
        EXPECT_FALSE(box->isEnabled());
        run_to_the_end();
        EXPECT_TRUE(box->isEnabled());
        // The whole log is compared and holds one line in either round, since each start empties
        // it. The size is the same on both sides of the arrow because only the colours were
        // reduced.
        EXPECT_EQ(log()->toPlainText(), ticked ? "[OK] image1.png: 600×400 → 600×400 (stored with fewer colours)\n"
                                               : "[SKIP] image1.png\n");
    }
}

// A GIF is not among the pictures a job handles, so this workbook has nothing to do, which counts
// as a failure and not as an empty success.
TEST_F(JobControlTest, a_job_without_supported_pictures_ends_in_the_error_box) {
    fill_fields({{"xl/media/image1.gif", "GIF89a not processed"}});

    button("start_button")->click();
    run_to_the_end();

    const std::vector<DialogCall> errors = script.calls_of("show_error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].title, "执行失败");
    // The job's text stays in English although the window is in Chinese, and only the title is
    // translated. It ends in the path of the log file, which differs from run to run, so just the
    // beginning is compared.
    EXPECT_TRUE(errors[0].message.startsWith("No supported images found\n\nLog: "))
        << errors[0].message.toStdString();
    EXPECT_TRUE(button("start_button")->isEnabled());
    EXPECT_FALSE(button("open_folder_button")->isEnabled());
    EXPECT_EQ(label("status_label")->text(), "执行失败");
    // The box and the log show the same text, the log with a line end added.
    EXPECT_EQ(log()->toPlainText(), errors[0].message + "\n");
    EXPECT_FALSE(fs::exists(dir / "book_small.xlsx"));
}

TEST_F(JobControlTest, the_window_can_go_while_its_job_still_runs) {
    std::vector<Member> media;
    // Several large pictures, so that work is left when the window is destroyed right after the
    // start.
    for (int i = 1; i <= 3; ++i) {
        media.emplace_back("xl/media/image" + std::to_string(i) + ".png",
                           make_picture(900, 700, "png"));
    }
    fill_fields(media);
    button("start_button")->click();
    // The job keeps posting into its own share of the queue; nothing may touch the window.
    app.reset();
    // Nobody drains the queue any more, so the job has to finish without help from the window.
    // Waiting here also keeps its thread from running on into the next test.
    EXPECT_TRUE(wait_for([] { return running_workers() == 0; }));
}

}  // namespace
}  // namespace travik::testing

namespace travik::testing {
namespace {

// Seconds of work: turned upright, enlarged to 800 x 8004 and encoded as a PNG at level 9.
std::string slow_picture() {
    // Random noise hardly compresses, which keeps the encoder busy for longer than a smooth
    // picture of the same size would.
    const vips::VImage noise =
        vips::VImage::gaussnoise(2001, 200, vips::VImage::option()->set("sigma", 40.0));
    // The one noise band is used three times, giving grey grain in three channels, cast to 8 bits
    // and marked as sRGB. The last copy gives an image of its own to set metadata on, as libvips
    // expects before a change.
    vips::VImage grain =
        noise.bandjoin(noise)
            .bandjoin(noise)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .copy();
    // Orientation 6 asks for a quarter turn, so the picture stored as 2001×200 stands upright as
    // 200×2001.
    grain.set("orientation", 6);
    return encode_image(grain, ".jpg[Q=90]");
}

// What main does, with a job still on a picture when the window closes.
[[noreturn]] void close_the_window_mid_job(const fs::path& folder) {
    // The bytes are a JPEG although the member's name ends in .png.
    write_workbook(folder / "big.xlsx", {{"xl/media/image1.png", slow_picture()}});
    // Declared outside the inner block so that it outlives the window that uses its dialogs.
    ScriptedDialogs script;
    int code = 0;
    {
        // Both job places are the scratch folder, so temporary folders and failure logs land where
        // the test looks for them afterwards. The block ends the window's life before end_program
        // is called, with the job still running.
        App window(script.dialogs(), AppPlaces{{}, JobPlaces{folder, folder}});
        window.findChild<QLineEdit*>("input_entry")->setText(qs(path_to_utf8(folder / "big.xlsx")));
        window.findChild<QLineEdit*>("output_entry")
            ->setText(qs(path_to_utf8(folder / "out.xlsx")));
        window.findChild<QLineEdit*>("width_entry")->setText("2000");
        window.findChild<QLineEdit*>("height_entry")->setText("8000");
        window.show();
        window.start_processing();
        // The timer fires only once exec runs, 20 ms into a job that takes seconds. Closing the
        // last window ends exec, which is Qt's default behaviour.
        QTimer::singleShot(20, &window, [&window] { window.close(); });
        code = QApplication::exec();
    }
    // Without a running job the test would prove nothing. Exit codes 3 and 4 differ from the
    // expected 0, so a failure tells which way it went.
    if (running_workers() == 0) {
        std::_Exit(3);  // the job ended before the window closed: nothing was shown
    }
    // Expected to end the process itself with this code, even though a worker is still busy.
    end_program(code);
    std::_Exit(4);  // end_program returned although a job was running
}

// Regression: the closed window gave its job 3 s and then ended the process, leaving the whole
// extracted workbook in Travik_*.
TEST(ProgramEnd, closing_the_window_mid_job_ends_the_program_and_cleans_up) {
    // In this style the child process starts the test program afresh instead of going on from a
    // bare fork, which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs this test again in a new process, which would make a scratch folder
    // of its own: the folder is handed down, so that both look at the same one.
    const char* const handed_down = "TRAVIK_PROGRAM_END_FOLDER";
    // Filled in the parent process only. The child finds the variable set and leaves it empty, so
    // the parent alone owns the folder and can still look into it after the child has ended.
    std::optional<ScratchDir> scratch;
    if (!qEnvironmentVariableIsSet(handed_down)) {
        scratch.emplace();
        // Set before the death test starts its child, which inherits the environment.
        qputenv(handed_down, QByteArray::fromStdString(path_to_utf8(scratch->path())));
    }
    const fs::path folder = path_from_utf8(qEnvironmentVariable(handed_down).toStdString());
    const auto started = std::chrono::steady_clock::now();
    // The child must end with code 0, and the empty pattern accepts whatever it wrote to stderr.
    EXPECT_EXIT(close_the_window_mid_job(folder), ::testing::ExitedWithCode(0), "");
    // Cleared again so that a repeat of the test in this process makes a folder of its own.
    qunsetenv(handed_down);
    std::printf("[ end      ] the program ended %lld ms after it started (the picture alone "
                "takes seconds)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    EXPECT_FALSE(fs::exists(folder / "out.xlsx"));
    // The stopped job removed its temporary folder and wrote no failure log.
    EXPECT_FALSE(has_entry_with_prefix(folder, "Travik_"));
    // Searched by prefix, so a partly written file whose name merely begins with the output's name
    // is caught as well.
    EXPECT_FALSE(has_entry_with_prefix(folder, "out.xlsx"));
    EXPECT_FALSE(has_entry_with_prefix(folder, "error_"));
}

}  // namespace
}  // namespace travik::testing

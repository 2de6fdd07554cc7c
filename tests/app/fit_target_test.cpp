// "Fit under" in the size frame: off by default, a size for e-mail or one typed in, a size that
// is not one refused before the job, and a job that fits its output and says what it reached.
#include <gtest/gtest.h>

#include <QCheckBox>

#include "shrink/platform.h"
#include "tests/app/app_fixture.h"

namespace travik::testing {
namespace {

// Tests of the target size, from the check box and its editable combo box through chosen_target()
// to finished workbooks. The two tests of a single workbook start from fill_in(), which leaves the
// window ready for a click on the start button.
class FitTargetTest : public AppTest {
  protected:
    QCheckBox* fit_check() { return find<QCheckBox>("fit_check"); }

    // A workbook with one picture in the fields, English, "Fit under" ticked with size.
    void fill_in(const std::string& picture, const QString& size) {
        const fs::path input = dir / "book.xlsx";
        write_workbook(input, {{"xl/media/image1.jpg", picture}});
        entry("input_entry")->setText(qs(path_to_utf8(input)));
        entry("output_entry")->setText(qs(path_to_utf8(dir / "book_small.xlsx")));
        choose("language_combo", QStringLiteral("English"));
        fit_check()->setChecked(true);
        // The size is put in as typed text, not picked from the rows, so it has to be read as a
        // number with a unit.
        combo("fit_combo")->setEditText(size);
    }
};

TEST_F(FitTargetTest, offers_sizes_for_e_mail_and_a_typed_size_once_ticked) {
    choose("language_combo", QStringLiteral("English"));
    QComboBox* sizes = combo("fit_combo");
    EXPECT_EQ(fit_check()->text(), QStringLiteral("Fit under"));
    EXPECT_FALSE(fit_check()->isChecked());
    EXPECT_FALSE(sizes->isEnabled());
    // Without the tick the target is 0, whatever rows the combo box offers.
    EXPECT_EQ(app->chosen_target(), std::uint64_t{0});
    const QStringList labels = {"7 MB (10 MB e-mail)", "14 MB (20 MB e-mail)", "Custom size"};
    ASSERT_EQ(sizes->count(), labels.size());
    for (int i = 0; i < sizes->count(); ++i) {
        EXPECT_EQ(sizes->itemText(i), labels[i]);
    }

    fit_check()->setChecked(true);
    EXPECT_TRUE(sizes->isEnabled());
    // The tick alone puts the first row into effect. A MB is 1024 × 1024 bytes here, so 7 MB is
    // 7340032.
    EXPECT_EQ(app->chosen_target(), std::uint64_t{7} << 20);
    choose("fit_combo", QStringLiteral("14 MB (20 MB e-mail)"));
    // Picking a row leaves just the size in the edit field, without the note about e-mail that the
    // row shows.
    EXPECT_EQ(sizes->currentText(), QStringLiteral("14 MB"));
    EXPECT_EQ(app->chosen_target(), std::uint64_t{14} << 20);
    choose("fit_combo", QStringLiteral("Custom size"));
    // The row for a custom size empties the field, ready for typing.
    EXPECT_TRUE(sizes->currentText().isEmpty());
    sizes->setEditText(QStringLiteral("5.5 MB"));
    // Fractions count: 5.5 × 1048576 = 5767168 bytes.
    EXPECT_EQ(app->chosen_target(), std::uint64_t{5767168});

    // Relabelled in another language, the size typed stays.
    choose("language_combo", QString::fromUtf8("简体中文"));
    EXPECT_EQ(fit_check()->text(), QString::fromUtf8("压缩到"));
    EXPECT_EQ(sizes->itemText(0), QString::fromUtf8("7 MB（10 MB 邮件）"));
    // The rows get new texts in the new language, and that must not overwrite what is in the edit
    // field.
    EXPECT_EQ(sizes->currentText(), QStringLiteral("5.5 MB"));

    sizes->setEditText(QStringLiteral("lots"));
    EXPECT_FALSE(app->chosen_target());
}

// "0 MB" has the right form, a number and a unit, and is refused all the same because it is zero.
TEST_F(FitTargetTest, a_size_that_is_not_one_is_refused_before_the_job) {
    fill_in(make_picture(300, 200, "jpg"), QStringLiteral("0 MB"));
    button("start_button")->click();
    const std::vector<DialogCall> warnings = script.calls_of("show_warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message,
              QStringLiteral("The target size must be a number with KB, MB or GB, such as 7.3 MB."));
    EXPECT_TRUE(button("start_button")->isEnabled());
    EXPECT_FALSE(fs::exists(dir / "book_small.xlsx"));
}

TEST_F(FitTargetTest, a_job_with_a_target_fits_and_the_size_line_says_what_it_reached) {
    fill_in(make_picture(2400, 1800, "jpg"), QStringLiteral("150 KB"));
    button("start_button")->click();
    // Nothing has been polled since the click, so these two checks see what the start itself did.
    // With a target the first status is "Preparing…", where a job without one starts with
    // "Checking the workbook…".
    EXPECT_FALSE(fit_check()->isEnabled());
    EXPECT_EQ(label("status_label")->text(), QStringLiteral("Preparing…"));
    // The button comes back with the job's last message, but the thread may still be ending, so
    // the worker count and the queue are waited for as well.
    ASSERT_TRUE(wait_for([&] {
        app->poll_messages();
        return button("start_button")->isEnabled() && running_workers() == 0 &&
               app->message_queue->empty();
    }));
    // 150 KB is 153600 bytes, and the limit holds for the whole workbook file, not for the picture
    // alone.
    EXPECT_LE(fs::file_size(dir / "book_small.xlsx"), 150U * 1024);
    EXPECT_TRUE(label("size_label")->text().contains(QStringLiteral("Target 150.00 KB: ")))
        << label("size_label")->text().toStdString();
    EXPECT_TRUE(fit_check()->isEnabled());
    // A maximum of 0 puts a Qt progress bar into its endless busy display, which must not remain
    // after the job.
    EXPECT_NE(find<QProgressBar>("progress_bar")->maximum(), 0);
}

TEST_F(FitTargetTest, each_workbook_of_a_list_fits_under_the_target) {
    choose("language_combo", QStringLiteral("English"));
    QStringList books;
    for (const char* name : {"north.xlsx", "south.xlsx"}) {
        write_workbook(dir / name, {{"xl/media/image1.jpg", make_picture(2400, 1800, "jpg")}});
        books << qs(path_to_utf8(dir / name));
    }
    app->add_inputs(books);
    fit_check()->setChecked(true);
    combo("fit_combo")->setEditText(QStringLiteral("150 KB"));
    button("start_button")->click();
    // A list reports through book_queue, not through the message_queue of a single workbook, so
    // that is the queue to wait for.
    ASSERT_TRUE(wait_for([&] {
        app->poll_messages();
        return button("start_button")->isEnabled() && running_workers() == 0 &&
               app->book_queue->empty();
    }));
    // Beside each input, under the derived name.
    for (const char* made : {"north_图片缩小.xlsx", "south_图片缩小.xlsx"}) {
        SCOPED_TRACE(made);
        // The name holds characters beyond ASCII, so it is converted from UTF-8 explicitly and
        // does not depend on the platform's narrow encoding.
        const fs::path output = dir.path() / path_from_utf8(made);
        // Has to hold before the next line, since file_size throws for a file that does not exist.
        ASSERT_TRUE(fs::exists(output));
        // The target applies to each workbook by itself, not to the sum of the list.
        EXPECT_LE(fs::file_size(output), 150U * 1024);
    }
}

}  // namespace
}  // namespace travik::testing

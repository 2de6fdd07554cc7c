// The sizing choice in the size frame: the box by default, as shown at a named resolution when
// chosen, relabelled with the language.
#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"

namespace travik::testing {
namespace {

class SizingTest : public AppTest {};

TEST_F(SizingTest, starts_with_the_box_and_offers_four_resolutions_once_shown_is_chosen) {
    choose("language_combo", QStringLiteral("English"));
    QComboBox* sizing = combo("sizing_combo");
    QComboBox* ppi = combo("ppi_combo");
    EXPECT_EQ(label("sizing_label")->text(), QStringLiteral("Size by"));
    ASSERT_EQ(sizing->count(), 2);
    EXPECT_EQ(sizing->itemText(0), QStringLiteral("Largest width and height"));
    EXPECT_EQ(sizing->itemText(1), QStringLiteral("As shown in the workbook"));
    EXPECT_EQ(sizing->currentIndex(), 0);
    EXPECT_FALSE(ppi->isEnabled());
    EXPECT_EQ(app->chosen_ppi(), 0U);
    const QStringList resolutions = {"96 ppi (screen and e-mail)", "150 ppi (web)",
                                     "220 ppi (print)", "330 ppi (high quality)"};
    ASSERT_EQ(ppi->count(), resolutions.size());
    for (int i = 0; i < ppi->count(); ++i) {
        EXPECT_EQ(ppi->itemText(i), resolutions[i]);
    }

    choose("sizing_combo", QStringLiteral("As shown in the workbook"));
    EXPECT_TRUE(ppi->isEnabled());
    EXPECT_EQ(app->chosen_ppi(), 220U);
    choose("ppi_combo", QStringLiteral("96 ppi (screen and e-mail)"));
    EXPECT_EQ(app->chosen_ppi(), 96U);
    // The width and height stay the cap: still there and still editable.
    EXPECT_TRUE(entry("width_entry")->isEnabled());

    // Relabelled in another language, the choice stays.
    choose("language_combo", QStringLiteral("繁體中文"));
    EXPECT_EQ(sizing->itemText(1), QString::fromUtf8("活頁簿中的顯示尺寸"));
    EXPECT_EQ(ppi->itemText(0), QString::fromUtf8("96 ppi（螢幕和電子郵件）"));
    EXPECT_EQ(app->chosen_ppi(), 96U);

    choose("sizing_combo", QString::fromUtf8("最大寬高"));
    EXPECT_FALSE(ppi->isEnabled());
    EXPECT_EQ(app->chosen_ppi(), 0U);
}

TEST_F(SizingTest, a_job_started_as_shown_logs_the_shown_size_and_unlocks_the_choice_after) {
    const fs::path input = dir / "book.xlsx";
    write_workbook(input, {{"xl/media/image1.png", make_picture(300, 200, "png")}});
    entry("input_entry")->setText(qs(path_to_utf8(input)));
    entry("output_entry")->setText(qs(path_to_utf8(dir / "book_small.xlsx")));
    choose("language_combo", QStringLiteral("English"));
    choose("sizing_combo", QStringLiteral("As shown in the workbook"));
    button("start_button")->click();
    EXPECT_FALSE(combo("sizing_combo")->isEnabled());
    EXPECT_FALSE(combo("ppi_combo")->isEnabled());
    ASSERT_TRUE(wait_for([&] {
        app->poll_messages();
        return button("start_button")->isEnabled() && running_workers() == 0 &&
               app->message_queue->empty();
    }));
    // Nothing shows the picture: the box sizes it, and the line says so.
    EXPECT_TRUE(find<QPlainTextEdit>("log_view")->toPlainText().contains(
        QStringLiteral("[SKIP] image1.png (box size: not shown on any sheet)")));
    EXPECT_TRUE(combo("sizing_combo")->isEnabled());
    EXPECT_TRUE(combo("ppi_combo")->isEnabled());
}

}  // namespace
}  // namespace travik::testing

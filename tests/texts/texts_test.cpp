/*
 * Checks the text tables, the filling of placeholders, the language lookups and the product
 * constants, and reads texts while another thread switches the language. The current language is
 * state that outlives a single test, so the fixture sets it back after each one. Tests that depend
 * on a language other than the starting one set it themselves.
 */
#include "texts/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "texts/product.h"

namespace travik {
namespace {

class TextsTest : public ::testing::Test {
  protected:
    // Without this, starts_in_simplified_chinese would depend on which tests ran before it in the
    // same process.
    void TearDown() override { set_current_language(Language::zh_CN); }
};

TEST_F(TextsTest, starts_in_simplified_chinese) {
    EXPECT_EQ(current_language(), Language::zh_CN);
    EXPECT_EQ(t(TextKey::start), "开始处理");
}

TEST_F(TextsTest, texts_follow_the_current_language) {
    struct Case {
        Language language;
        TextKey key;
        std::string_view text;
    };
    const Case cases[] = {
        {Language::en, TextKey::log_skip, "SKIP"},
        {Language::zh_TW, TextKey::log_skip, "略過"},
        {Language::zh_CN, TextKey::log_skip, "跳过"},
        {Language::zh_TW, TextKey::eula, "使用授權"},
        {Language::en, TextKey::error, "Failed"},
        {Language::zh_CN, TextKey::confirm_overwrite, "输出档案已存在，是否覆盖？"},
        {Language::en, TextKey::local_only,
         "All processing is performed locally. Files are never uploaded."},
    };
    for (const Case& c : cases) {
        // Names the row by its expected text, so a failure shows which case it was.
        SCOPED_TRACE(std::string(c.text));
        set_current_language(c.language);
        EXPECT_EQ(t(c.key), c.text);
    }
}

TEST_F(TextsTest, summary_fills_named_placeholders) {
    set_current_language(Language::en);
    EXPECT_EQ(fill(t(TextKey::summary), {{"resized", "3"},
                                         {"skipped", "1"},
                                         {"failed", "0"},
                                         {"before", "2.50 MB"},
                                         {"after", "1.20 MB"}}),
              "Resized: 3, skipped: 1, failed: 0. 2.50 MB → 1.20 MB");
    // Filled by name, so the order of the values does not matter.
    set_current_language(Language::zh_CN);
    EXPECT_EQ(
        fill(
            t(TextKey::summary),
            {{"after", "B"}, {"before", "A"}, {"failed", "2"}, {"skipped", "1"}, {"resized", "0"}}),
        "已缩小：0，已跳过：1，失败：2。A → B");
}

TEST_F(TextsTest, every_text_has_the_same_placeholders_in_each_language) {
    for (std::size_t k = 0; k < TEXT_KEY_COUNT; ++k) {
        // Walking the keys as numbers needs TextKey to run from 0 to TEXT_KEY_COUNT - 1 without
        // gaps.
        const auto key = static_cast<TextKey>(k);
        auto placeholders = [&](Language language) {
            // A multiset, so a placeholder used twice in one language must be used twice in the
            // others, while their order may differ.
            std::multiset<std::string> names;
            const std::string_view text = text_in(language, key);
            for (std::size_t open = text.find('{'); open != std::string_view::npos;
                 open = text.find('{', open + 1)) {
                // Takes the opening brace but not the closing one: "{after}" gives "{after". If
                // the closing brace is missing, the rest of the text is taken.
                names.insert(std::string(text.substr(open, text.find('}', open) - open)));
            }
            return names;
        };
        SCOPED_TRACE(k);
        EXPECT_FALSE(text_in(Language::en, key).empty());
        EXPECT_EQ(placeholders(Language::zh_CN), placeholders(Language::en));
        EXPECT_EQ(placeholders(Language::zh_TW), placeholders(Language::en));
    }
}

TEST_F(TextsTest, language_labels_map_back_to_their_codes) {
    // The order of the labels is pinned here as well, not just their wording.
    EXPECT_EQ(LANGUAGE_LABELS[0].label, "简体中文");
    EXPECT_EQ(LANGUAGE_LABELS[1].label, "繁體中文");
    EXPECT_EQ(LANGUAGE_LABELS[2].label, "English");
    EXPECT_EQ(language_from_label("繁體中文"), Language::zh_TW);
    EXPECT_EQ(language_from_code("en"), Language::en);
    EXPECT_EQ(language_from_label("Deutsch"), std::nullopt);
    EXPECT_EQ(language_from_code("fr"), std::nullopt);
}

// "1.0.0": three runs of digits joined by dots, as the About box and --version show it.
bool is_three_part_version(std::string_view text) {
    // Counts the dots that end a run of digits. In "1.0.0" two dots make parts 2 and the last 0
    // leaves digits at 1, so it passes. "1..0" fails at the second dot, where digits is 0, and
    // "1.0." fails at the end for the same reason.
    int parts = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0 && parts == 2;
}

TEST_F(TextsTest, version_is_three_whole_numbers) {
    EXPECT_TRUE(is_three_part_version(VERSION)) << VERSION;
    EXPECT_FALSE(PRODUCT_NAME_EN.empty());
    EXPECT_FALSE(AUTHOR.empty());
}

// A preset's label is the size it sets; only the last one leaves the size to the user.
TEST_F(TextsTest, each_preset_is_named_by_its_size_and_the_default_is_one_of_them) {
    // Written as i + 1 < size() to leave out the last preset, which is checked after the loop.
    for (std::size_t i = 0; i + 1 < PRESETS.size(); ++i) {
        const Preset& preset = PRESETS[i];
        SCOPED_TRACE(std::string(preset.name));
        // ASSERT rather than EXPECT, because the lines below dereference both values.
        ASSERT_TRUE(preset.width && preset.height);
        EXPECT_GT(*preset.width, 100);
        EXPECT_GT(*preset.height, 100);
        EXPECT_EQ(preset.name,
                  std::to_string(*preset.width) + "×" + std::to_string(*preset.height));
    }
    EXPECT_EQ(PRESETS.back().name, CUSTOM_PRESET);
    EXPECT_FALSE(PRESETS.back().width || PRESETS.back().height);
    EXPECT_TRUE(std::any_of(PRESETS.begin(), PRESETS.end(),
                            [](const Preset& preset) { return preset.name == DEFAULT_PRESET; }));
}

// The window switches the language while the job formats lines on its own thread: a reader
// must only ever see one of the three tables' texts.
TEST_F(TextsTest, language_switch_from_another_thread_is_always_a_whole_language) {
    const std::set<std::string> allowed = {"跳过", "略過", "SKIP"};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Relies on the three languages having the values 0, 1 and 2.
            set_current_language(static_cast<Language>(i % 3));
        }
    });
    std::set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        // The set keeps each distinct text once, so the loop stays short on work and the
        // comparison with allowed can wait until the writer has ended.
        seen.insert(t(TextKey::log_skip));
    }
    // Must come before join, as the writer loops until it sees the flag. Joining here also means
    // that no switch can follow the reset in TearDown.
    stop = true;
    writer.join();
    for (const std::string& text : seen) {
        EXPECT_TRUE(allowed.count(text)) << text;
    }
}

}  // namespace
}  // namespace travik

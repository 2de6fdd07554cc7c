// The three-language text table, the current language and lookups by key.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace travik {

enum class Language : std::uint8_t { zh_CN, zh_TW, en };

struct LanguageLabel {
    Language language;
    std::string_view code;   // "zh_CN", "zh_TW", "en"
    std::string_view label;  // the language's name written in that language
};

// In the order the language chooser lists them.
inline constexpr std::array<LanguageLabel, 3> LANGUAGE_LABELS = {{
    {Language::zh_CN, "zh_CN", "简体中文"},
    {Language::zh_TW, "zh_TW", "繁體中文"},
    {Language::en, "en", "English"},
}};

enum class TextKey : std::uint8_t {
    title,
    input,
    output,
    select_file,
    select_output,
    size,
    preset,
    max_width,
    max_height,
    start,
    open_folder,
    progress,
    status_ready,
    status_done,
    about,
    language_label,
    log_ok,
    log_skip,
    log_error,
    summary,
    privacy,
    eula,
    help,
    invalid_file,
    same_file,
    invalid_size,
    confirm_overwrite,
    processing,
    done,
    error,
    author,
    version,
    local_only,
    output_not_file,
    output_too_long,
    batch_shrunk,
    batch_unchanged,
    batch_failed,
    batch_total,
    dry_run_mark,
    batch_picture_failed,
    batch_pictures_failed,
    log_view,
    folder_not_opened,
    png_palette,
    list_label,
    results_label,
    add_folder,
    sub_folders,
    remove_books,
    place_beside,
    place_folder,
    place_replace,
    choose_folder,
    results_folder,
    stop,
    column_name,
    column_folder,
    column_before,
    column_after,
    column_state,
    state_waiting,
    state_working,
    state_shrunk,
    state_unchanged,
    state_failed,
    state_stopped,
    passed_over_other,
    passed_over_xls,
    passed_over_duplicate,
    status_passed_over,
    output_renamed,
    confirm_replace,
    no_results_folder,
    problem_in_book,
    folder_missing,
    folder_not_writable,
    same_output,
    backup_exists,
    status_list_done,
    status_stopped,
    book_list,
    file_held,
    skip_frames,
    skip_many_frames,
    skip_second_picture,
    log_fewer_colours,
    phase_checking,
    phase_packing,
    log_shown,
    log_box_unused,
    log_box_unknown,
    log_box_unreadable,
    size_by,
    size_by_box,
    size_by_shown,
    ppi_screen,
    ppi_web,
    ppi_print,
    ppi_high,
    target_reached,
    target_box,
    target_shown,
    target_quality,
    fit_under,
    fit_mail_10,
    fit_mail_20,
    fit_custom,
    invalid_target,
    fit_preparing,
};

inline constexpr std::size_t TEXT_KEY_COUNT = static_cast<std::size_t>(TextKey::fit_preparing) + 1;

// The text of a key in a given language.
std::string_view text_in(Language language, TextKey key);

// The text of a key in the current language.
std::string t(TextKey key);

// The current language is written by the window thread and read by the job's thread.
Language current_language();
void set_current_language(Language language);

std::string_view language_code(Language language);
std::string_view language_label(Language language);
std::optional<Language> language_from_code(std::string_view code);
std::optional<Language> language_from_label(std::string_view label);

// Replaces every "{name}" in text by its value; placeholders without a value stay as they are.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values);

}  // namespace travik

/*
 * Holds the interface texts as a table built at compile time, with one row per key and one column
 * per language, and serves them by plain indexing. A process-wide atomic holds the current
 * language: t reads it on each call, so a language switch shows up in the next lookup and leaves
 * strings already handed out unchanged. Messages with placeholders take two steps: a lookup
 * returns the pattern, then fill puts the values in. The language codes and labels come from
 * LANGUAGE_LABELS, by index in one direction and by search in the other.
 */
#include "texts/texts.h"

#include <atomic>

namespace travik {
namespace {

// One line of the table. The views point at string literals, so rows own nothing and can be built
// in a constant expression. The three texts share one type, so the compiler can't notice two
// languages given in the wrong order; they must come as simplified, traditional, English. A
// further Language would need another constructor parameter, a larger texts array and an entry in
// LANGUAGE_LABELS.
struct TextRow {
    // A constructor rather than an aggregate, so that a row missing a language does not compile.
    constexpr TextRow(TextKey row_key, std::string_view simplified, std::string_view traditional,
                      std::string_view english)
        : key(row_key), texts{simplified, traditional, english} {}
    // Not consulted by text_in, which trusts the row's position; it is there so that
    // rows_follow_keys can prove that position right.
    TextKey key;
    std::array<std::string_view, 3> texts;  // indexed by Language
};

// clang-format off
constexpr std::array TEXT = {
    TextRow{TextKey::title, "Travik", "Travik", "Travik"},
    TextRow{TextKey::input, "输入文件", "輸入檔案", "Input file"},
    TextRow{TextKey::output, "输出文件", "輸出檔案", "Output file"},
    TextRow{TextKey::select_file, "选择文件", "選擇檔案", "Browse"},
    TextRow{TextKey::select_output, "选择位置", "選擇位置", "Save as"},
    TextRow{TextKey::size, "图片转换尺寸", "圖片轉換尺寸", "Image target size"},
    TextRow{TextKey::preset, "预设尺寸", "預設尺寸", "Preset"},
    TextRow{TextKey::max_width, "最大宽度", "最大寬度", "Max width"},
    TextRow{TextKey::max_height, "最大高度", "最大高度", "Max height"},
    TextRow{TextKey::start, "开始处理", "開始處理", "Start"},
    TextRow{TextKey::open_folder, "打开输出文件夹", "開啟輸出資料夾", "Open output folder"},
    TextRow{TextKey::progress, "处理进度", "處理進度", "Progress"},
    TextRow{TextKey::status_ready, "请选择要处理的 Excel 文件。", "請選擇要處理的 Excel 檔案。",
            "Select an Excel file to process."},
    TextRow{TextKey::status_done, "处理完成，请打开输出文件检查。", "處理完成，請開啟輸出檔案檢查。",
            "Completed. Please verify the output file."},
    TextRow{TextKey::about, "关于", "關於", "About"},
    TextRow{TextKey::language_label, "语言", "語言", "Language"},
    TextRow{TextKey::log_ok, "成功", "成功", "OK"},
    TextRow{TextKey::log_skip, "跳过", "略過", "SKIP"},
    TextRow{TextKey::log_error, "错误", "錯誤", "ERROR"},
    TextRow{TextKey::summary,
            "已缩小：{resized}，已跳过：{skipped}，失败：{failed}。{before} → {after}",
            "已縮小：{resized}，已略過：{skipped}，失敗：{failed}。{before} → {after}",
            "Resized: {resized}, skipped: {skipped}, failed: {failed}. {before} → {after}"},
    TextRow{TextKey::privacy, "隐私说明", "隱私說明", "Privacy"},
    TextRow{TextKey::eula, "使用许可", "使用授權", "EULA"},
    TextRow{TextKey::help, "说明", "說明", "Help"},
    TextRow{TextKey::invalid_file, "请选择有效的 Excel 文件。", "請選擇有效的 Excel 檔案。",
            "Select a valid Excel file."},
    TextRow{TextKey::same_file, "输出文件不能与输入文件相同。", "輸出檔案不能與輸入檔案相同。",
            "The output file must differ from the input file."},
    TextRow{TextKey::invalid_size, "宽度与高度必须是大于100的整数。", "寬度與高度必須是大於100的整數。",
            "Width and height must be integers above 100."},
    TextRow{TextKey::confirm_overwrite, "输出档案已存在，是否覆盖？", "輸出檔案已存在，是否覆蓋？",
            "The output file exists. Overwrite it?"},
    TextRow{TextKey::processing, "正在处理", "正在處理", "Processing"},
    TextRow{TextKey::done, "处理完成", "處理完成", "Completed"},
    TextRow{TextKey::error, "执行失败", "執行失敗", "Failed"},
    TextRow{TextKey::author, "作者 / 发明人", "作者 / 發明人", "Author / Inventor"},
    TextRow{TextKey::version, "版本", "版本", "Version"},
    TextRow{TextKey::local_only, "所有处理均在本机完成，不会上传文件。", "所有處理均在本機完成，不會上傳檔案。",
            "All processing is performed locally. Files are never uploaded."},
    TextRow{TextKey::output_not_file, "输出位置是设备、管道或套接字，不能被替换。",
            "輸出位置是裝置、管道或通訊端，不能被取代。",
            "The output exists as a device, pipe or socket and cannot be replaced."},
    TextRow{TextKey::output_too_long, "输出路径过长，文件系统无法保存。", "輸出路徑過長，檔案系統無法儲存。",
            "The output path is too long for the file system."},
    TextRow{TextKey::batch_shrunk, "{name}：{before} → {after}", "{name}：{before} → {after}",
            "{name}: {before} → {after}"},
    TextRow{TextKey::batch_unchanged, "{name}：未变更（{size}）", "{name}：未變更（{size}）",
            "{name}: unchanged ({size})"},
    TextRow{TextKey::batch_failed, "{name}：失败：{reason}", "{name}：失敗：{reason}",
            "{name}: failed: {reason}"},
    TextRow{TextKey::batch_total,
            "工作簿已缩小：{shrunk}，未变更：{unchanged}，失败：{failed}。{before} → {after}",
            "活頁簿已縮小：{shrunk}，未變更：{unchanged}，失敗：{failed}。{before} → {after}",
            "Workbooks shrunk: {shrunk}, unchanged: {unchanged}, failed: {failed}. {before} → {after}"},
    TextRow{TextKey::dry_run_mark, "（试运行）", "（試執行）", " (dry run)"},
    TextRow{TextKey::batch_picture_failed, "，1 张图片失败", "，1 張圖片失敗", ", 1 picture failed"},
    TextRow{TextKey::batch_pictures_failed, "，{count} 张图片失败", "，{count} 張圖片失敗",
            ", {count} pictures failed"},
    TextRow{TextKey::log_view, "处理记录", "處理記錄", "Processing log"},
    TextRow{TextKey::folder_not_opened, "无法打开文件夹：{folder}", "無法開啟資料夾：{folder}",
            "The folder could not be opened: {folder}"},
    TextRow{TextKey::png_palette, "减少 PNG 颜色（更小，看起来相同）", "減少 PNG 色彩（更小，看起來相同）",
            "Reduce PNG colours (smaller, visually the same)"},
    TextRow{TextKey::list_label, "工作簿", "活頁簿",
            "Workbooks"},
    TextRow{TextKey::results_label, "结果位置", "結果位置",
            "Results"},
    TextRow{TextKey::add_folder, "添加文件夹…", "新增資料夾…",
            "Add folder…"},
    TextRow{TextKey::sub_folders, "包括子文件夹", "包含子資料夾",
            "Sub-folders too"},
    TextRow{TextKey::remove_books, "移除", "移除",
            "Remove"},
    TextRow{TextKey::place_beside, "放在每个输入文件旁边", "放在每個輸入檔案旁邊",
            "Beside each input"},
    TextRow{TextKey::place_folder, "放入所选文件夹", "放入所選資料夾",
            "Into a chosen folder"},
    TextRow{TextKey::place_replace, "替换原文件（旁边保留备份）", "取代原檔案（旁邊保留備份）",
            "Replace the originals (backup beside each)"},
    TextRow{TextKey::choose_folder, "选择文件夹", "選擇資料夾",
            "Choose folder"},
    TextRow{TextKey::results_folder, "结果文件夹", "結果資料夾",
            "Results folder"},
    TextRow{TextKey::stop, "停止", "停止",
            "Stop"},
    TextRow{TextKey::column_name, "名称", "名稱",
            "Name"},
    TextRow{TextKey::column_folder, "文件夹", "資料夾",
            "Folder"},
    TextRow{TextKey::column_before, "原大小", "原大小",
            "Size before"},
    TextRow{TextKey::column_after, "新大小", "新大小",
            "Size after"},
    TextRow{TextKey::column_state, "状态", "狀態",
            "State"},
    TextRow{TextKey::state_waiting, "等待中", "等待中",
            "waiting"},
    TextRow{TextKey::state_working, "处理中（{done}/{total} 张图片）", "處理中（{done}/{total} 張圖片）",
            "working ({done}/{total} pictures)"},
    TextRow{TextKey::state_shrunk, "已缩小", "已縮小",
            "shrunk"},
    TextRow{TextKey::state_unchanged, "未变更", "未變更",
            "unchanged"},
    TextRow{TextKey::state_failed, "失败：{reason}", "失敗：{reason}",
            "failed: {reason}"},
    TextRow{TextKey::state_stopped, "已停止", "已停止",
            "stopped"},
    TextRow{TextKey::passed_over_other, "已略过 {name}：不是 Excel 工作簿（.xlsx、.xlsm、.xltx、.xltm）。", "已略過 {name}：不是 Excel 活頁簿（.xlsx、.xlsm、.xltx、.xltm）。",
            "Passed over {name}: not an Excel workbook (.xlsx, .xlsm, .xltx, .xltm)."},
    TextRow{TextKey::passed_over_xls, "已略过 {name}：只能缩小较新的格式，请先另存为 .xlsx。", "已略過 {name}：只能縮小較新的格式，請先另存為 .xlsx。",
            "Passed over {name}: only the newer formats can be shrunk; save it as .xlsx first."},
    TextRow{TextKey::passed_over_duplicate, "已略过 {name}：已在列表中。", "已略過 {name}：已在清單中。",
            "Passed over {name}: already in the list."},
    TextRow{TextKey::status_passed_over, "已略过 {count} 个文件，详见处理记录。", "已略過 {count} 個檔案，詳見處理記錄。",
            "{count} file(s) passed over; see the log."},
    TextRow{TextKey::output_renamed, "{name}：{taken} 已存在，结果写入 {output}", "{name}：{taken} 已存在，結果寫入 {output}",
            "{name}: {taken} exists already, so the result goes to {output}"},
    TextRow{TextKey::confirm_replace, "将用缩小后的文件替换 {count} 个原文件，每个原文件旁边保留备份（.bak）。是否继续？", "將以縮小後的檔案取代 {count} 個原檔案，每個原檔案旁邊保留備份（.bak）。是否繼續？",
            "This replaces {count} original workbooks with their shrunk versions and keeps a backup (.bak) beside each. Continue?"},
    TextRow{TextKey::no_results_folder, "请选择结果文件夹。", "請選擇結果資料夾。",
            "Choose a folder for the results."},
    TextRow{TextKey::problem_in_book, "{name}：{problem}", "{name}：{problem}",
            "{name}: {problem}"},
    TextRow{TextKey::folder_missing, "结果文件夹不存在：{folder}", "結果資料夾不存在：{folder}",
            "The results folder does not exist: {folder}"},
    TextRow{TextKey::folder_not_writable, "无法写入文件夹：{folder}", "無法寫入資料夾：{folder}",
            "The folder cannot be written to: {folder}"},
    TextRow{TextKey::same_output, "{name} 与 {other} 的结果都会写入 {output}。", "{name} 與 {other} 的結果都會寫入 {output}。",
            "{name} and {other} would both write {output}."},
    TextRow{TextKey::backup_exists, "备份已存在，不会被覆盖：{backup}", "備份已存在，不會被覆蓋：{backup}",
            "The backup exists already and is never overwritten: {backup}"},
    TextRow{TextKey::status_list_done, "处理完成，请查看列表中每个工作簿的结果。", "處理完成，請查看清單中每個活頁簿的結果。",
            "Completed. See each workbook's result in the list."},
    TextRow{TextKey::status_stopped, "已停止：完成的结果已保存，其余文件保持原样。", "已停止：完成的結果已保存，其餘檔案保持原樣。",
            "Stopped: finished results are kept, everything else is as it was."},
    TextRow{TextKey::book_list, "工作簿列表", "活頁簿清單",
            "List of workbooks"},
    TextRow{TextKey::file_held,
            "{path} 已在另一个程序（例如 Excel）中打开。请在那里关闭它，然后重试。",
            "{path} 已在另一個程式（例如 Excel）中開啟。請在那裡關閉它，然後再試一次。",
            "{path} is open in another program (Excel, for example). Close it there and try again."},
    TextRow{TextKey::skip_frames, "动画或多页图片，保持原样以免丢失帧",
            "動畫或多頁圖片，保持原樣以免遺失影格",
            "animated or multi-page picture, left unchanged so that no frame is lost"},
    TextRow{TextKey::skip_many_frames, "帧数过多，无法逐帧缩小，保持原样",
            "影格過多，無法逐格縮小，保持原樣",
            "too many frames to resize one by one, left unchanged"},
    TextRow{TextKey::skip_second_picture, "文件中另含图片，保持原样以免丢失",
            "檔案中另含圖片，保持原樣以免遺失",
            "holds a further picture, left unchanged so that it is not lost"},
    TextRow{TextKey::log_fewer_colours, "（以较少颜色保存）", "（以較少色彩儲存）",
            " (stored with fewer colours)"},
    TextRow{TextKey::phase_checking, "正在检查工作簿…", "正在檢查活頁簿…", "Checking the workbook…"},
    TextRow{TextKey::phase_packing, "正在打包输出文件…", "正在封裝輸出檔案…", "Packing the output file…"},
    // The shown-size mode: what a picture's log line ends with, and the window's choice.
    TextRow{TextKey::log_shown, "（显示尺寸 {width} × {height} 厘米）",
            "（顯示尺寸 {width} × {height} 公分）", " (shown {width} × {height} cm)"},
    TextRow{TextKey::log_box_unused, "（按最大宽高：工作表中未显示此图片）",
            "（按最大寬高：工作表中未顯示此圖片）", " (box size: not shown on any sheet)"},
    TextRow{TextKey::log_box_unknown, "（按最大宽高：显示尺寸未知）", "（按最大寬高：顯示尺寸未知）",
            " (box size: shown size unknown)"},
    TextRow{TextKey::log_box_unreadable, "（按最大宽高：无法读取其绘图）",
            "（按最大寬高：無法讀取其繪圖）", " (box size: its drawing could not be read)"},
    TextRow{TextKey::size_by, "缩小依据", "縮小依據", "Size by"},
    TextRow{TextKey::size_by_box, "最大宽高", "最大寬高", "Largest width and height"},
    TextRow{TextKey::size_by_shown, "工作簿中的显示尺寸", "活頁簿中的顯示尺寸",
            "As shown in the workbook"},
    TextRow{TextKey::ppi_screen, "96 ppi（屏幕和电子邮件）", "96 ppi（螢幕和電子郵件）",
            "96 ppi (screen and e-mail)"},
    TextRow{TextKey::ppi_web, "150 ppi（网页）", "150 ppi（網頁）", "150 ppi (web)"},
    TextRow{TextKey::ppi_print, "220 ppi（打印）", "220 ppi（列印）", "220 ppi (print)"},
    TextRow{TextKey::ppi_high, "330 ppi（高质量）", "330 ppi（高品質）", "330 ppi (high quality)"},
    TextRow{TextKey::target_reached, "目标 {target}：{size}（{sizing}）", "目標 {target}：{size}（{sizing}）",
            "Target {target}: {size} ({sizing})"},
    TextRow{TextKey::target_box, "最大 {width}×{height}", "最大 {width}×{height}", "box {width}×{height}"},
    TextRow{TextKey::target_shown, "按显示尺寸 {ppi} ppi，", "按顯示尺寸 {ppi} ppi，", "shown at {ppi} ppi, "},
    TextRow{TextKey::target_quality, "，JPEG/WebP 质量 {quality}", "，JPEG/WebP 品質 {quality}",
            ", JPEG/WebP quality {quality}"},
    TextRow{TextKey::fit_under, "压缩到", "壓縮到", "Fit under"},
    TextRow{TextKey::fit_mail_10, "7 MB（10 MB 邮件）", "7 MB（10 MB 郵件）", "7 MB (10 MB e-mail)"},
    TextRow{TextKey::fit_mail_20, "14 MB（20 MB 邮件）", "14 MB（20 MB 郵件）", "14 MB (20 MB e-mail)"},
    TextRow{TextKey::fit_custom, "自定义大小", "自訂大小", "Custom size"},
    TextRow{TextKey::invalid_target, "目标大小须为数字加 KB、MB 或 GB，例如 7.3 MB。",
            "目標大小須為數字加 KB、MB 或 GB，例如 7.3 MB。",
            "The target size must be a number with KB, MB or GB, such as 7.3 MB."},
    TextRow{TextKey::fit_preparing, "正在准备…", "正在準備…", "Preparing…"},
};
// clang-format on

// Every key has exactly one row, at the position of its enumerator, so lookup is an index.
constexpr bool rows_follow_keys() {
    // TEXT takes its length from the rows written, so a missing row at the end makes it shorter
    // instead of leaving a blank. The loop below would accept such a table, since the rows that
    // are there still match their positions. TEXT_KEY_COUNT is derived from fit_preparing, so a
    // key placed after that one needs the constant changed too.
    if (TEXT.size() != TEXT_KEY_COUNT) {
        return false;
    }
    for (std::size_t i = 0; i < TEXT.size(); ++i) {
        // If the rows for input and output were swapped, row 1 would carry key 2 and the check
        // would fail there. A key listed twice fails as well, because it can match only one
        // position.
        if (static_cast<std::size_t>(TEXT[i].key) != i) {
            return false;
        }
    }
    return true;
}
// Turns a misplaced or missing row into a build error; at run time it would show up as the wrong
// text, or as a read past the end of the table.
static_assert(rows_follow_keys(), "TEXT needs one row per TextKey, in enumerator order");

// Shared by all threads of the process. It is initialised at compile time, so a lookup made while
// other globals are still being constructed already finds zh_CN.
std::atomic<Language> current{Language::zh_CN};
// Stops the build on a platform where the atomic would fall back to a lock, so reading the
// language never makes one thread wait for another.
static_assert(std::atomic<Language>::is_always_lock_free);

}  // namespace

// Row by key, column by language: input in en is row 1, column 2, "Input file". Neither index is
// checked, so both arguments must be real enumerators, not numbers cast from outside. The view
// refers to a literal and stays valid for the whole run.
std::string_view text_in(Language language, TextKey key) {
    return TEXT[static_cast<std::size_t>(key)].texts[static_cast<std::size_t>(language)];
}

// Returns a copy the caller owns. The language is read once per call, so two calls around a switch
// can return texts in different languages.
std::string t(TextKey key) {
    return std::string(text_in(current_language(), key));
}

Language current_language() {
    // Relaxed order is enough because the language is a single value that announces no other data;
    // the table it selects from is constant.
    return current.load(std::memory_order_relaxed);
}

// Affects every later t call in the process, on whichever thread. Code that needs another language
// for a while has to save current_language first and set it back afterwards.
void set_current_language(Language language) {
    current.store(language, std::memory_order_relaxed);
}

std::string_view language_code(Language language) {
    // Uses the enumerator as the index, so LANGUAGE_LABELS must keep the order of Language. Moving
    // en to the front of that array, say, would make zh_CN return "en".
    return LANGUAGE_LABELS[static_cast<std::size_t>(language)].code;
}

std::string_view language_label(Language language) {
    // Depends on the same shared order as language_code.
    return LANGUAGE_LABELS[static_cast<std::size_t>(language)].label;
}

namespace {

// The pointer to member picks which field is compared, so lookups by code and by label share one
// loop.
std::optional<Language> find_language(std::string_view LanguageLabel::*field,
                                      std::string_view value) {
    for (const auto& entry : LANGUAGE_LABELS) {
        // An exact comparison of bytes: "zh_TW" matches, while "zh-TW", "EN" or an empty string
        // falls through to nullopt, and the caller decides what to use then.
        if (entry.*field == value) {
            return entry.language;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Language> language_from_code(std::string_view code) {
    return find_language(&LanguageLabel::code, code);
}

std::optional<Language> language_from_label(std::string_view label) {
    return find_language(&LanguageLabel::label, label);
}

// Copies text from left to right and swaps in values on the way. With width 800 and height 600,
// "box {width}×{height}" becomes "box 800×600". Inserted values are not scanned again, so a file
// name that contains "{size}" comes out as it is.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    // Only a guess at the final length to save reallocations; longer values simply make the string
    // grow.
    out.reserve(text.size() + 32);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            break;
        }
        // The name runs to the nearest closing brace, so in "{a{b}" it is "a{b" and b is not
        // replaced. Without a closing brace the loop ends and the rest is copied literally.
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        // Done only once a full placeholder is found; appending before the checks above would
        // repeat this stretch when the tail is added after the loop.
        out.append(text.substr(pos, open - pos));
        const std::string_view name = text.substr(open + 1, close - open - 1);
        const std::string* value = nullptr;
        // Bound by reference so that value can point into the caller's list after the loop; a copy
        // would be gone by then. If a name is given twice, the first entry wins.
        for (const auto& [key, replacement] : values) {
            if (key == name) {
                value = &replacement;
                break;
            }
        }
        if (value != nullptr) {
            out.append(*value);
        } else {
            // The length includes both braces, so an unknown name stays visible in the result.
            out.append(text.substr(open, close - open + 1));
        }
        pos = close + 1;
    }
    // Adds whatever follows the last placeholder, or the whole text if there was none. When the
    // text ends in a placeholder, pos equals its size and substr yields an empty view.
    out.append(text.substr(pos));
    return out;
}

}  // namespace travik

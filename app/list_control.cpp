// The list of workbooks: adding files and folders, removing them, and showing each one's state.
#include <algorithm>
#include <system_error>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "app/app.h"
#include "app/book_list.h"
#include "app/qt_text.h"
#include "app/status_line.h"
#include "shrink/job/human_size.h"
#include "shrink/job/job_args.h"
#include "shrink/platform.h"

namespace travik {

namespace {

// The books of a list live in rows_, and the tree widget is only a picture of them: fill_list
// redraws it with one top-level item for each row, in the same order, so that a row's index is
// also its item's index. Adding and removing change rows_ first and then call fill_list, which
// ends by choosing between the list and the two entries. Two rows are the least a list has; a
// single workbook goes back to the entries through take_input. The list's widgets are built when
// first needed, so book_list_ stays null until then and is tested before use.
constexpr int NAME_COLUMN = 0;
constexpr int FOLDER_COLUMN = 1;
constexpr int BEFORE_COLUMN = 2;
constexpr int AFTER_COLUMN = 3;
constexpr int STATE_COLUMN = 4;

// The break of other_file leads to the return below the switch, which also serves as the answer
// for a value that no case names.
TextKey passed_over_text(PassedOver why) {
    switch (why) {
        case PassedOver::old_format:
            return TextKey::passed_over_xls;
        case PassedOver::duplicate:
            return TextKey::passed_over_duplicate;
        case PassedOver::other_file:
            break;
    }
    return TextKey::passed_over_other;
}

// The first line of a failure: the list has room for no more, the log shows all of it.
QString first_line(const std::string& text) {
    // Without a line break find gives npos and substr keeps the whole text; "disk full\nsheet 2"
    // gives "disk full".
    return q(text.substr(0, text.find('\n')));
}

// A file that cannot be read, for instance one deleted since it was listed, counts as 0 bytes
// instead of throwing.
std::uint64_t size_of(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

// The copies keep the order of rows_, so an index into the result is also an index into rows_.
std::vector<ListedBook> App::listed_books() const {
    std::vector<ListedBook> books;
    for (const ListedRow& row : rows_) {
        books.push_back(row.book);
    }
    return books;
}

// Takes files and folders alike. Afterwards rows_ is either empty or holds at least two books, a
// rule that remove_selected_books keeps as well.
void App::add_inputs(const QStringList& paths) {
    std::vector<fs::path> given;
    for (const QString& path : paths) {
        given.push_back(path_from_utf8(normalise_path_text(path.toStdString())));
    }
    std::vector<ListedBook> listed = listed_books();
    // A workbook in the entry joins the list that the new ones make with it.
    const fs::path in_entry =
        path_from_utf8(normalise_path_text(trim_white_space(input_entry_->text().toStdString())));
    // The entry only matters while there is no list, and only if check_input finds nothing to
    // report about its path.
    const bool entry_counts = rows_.empty() && !in_entry.empty() && !check_input(in_entry);
    if (entry_counts) {
        // Listed before the scan, so that scan_inputs knows of it when it looks for duplicates.
        listed.push_back({in_entry, {}});
    }
    const ScannedInputs scanned = scan_inputs(given, sub_folders_check_->isChecked(), listed);
    for (const PassedOverFile& file : scanned.passed_over) {
        append_log(q(fill(t(passed_over_text(file.why)), {{"name", file.name}})));
    }
    if (!scanned.passed_over.empty()) {
        status_label_->setText(q(fill(t(TextKey::status_passed_over),
                                      {{"count", std::to_string(scanned.passed_over.size())}})));
    }
    // One workbook given on its own is taken as Browse takes it, in place of the entry's; so
    // is the one workbook of a folder while the entry holds none.
    std::error_code ec;
    // The size test comes first because front() needs an element. With the error code, a path that
    // cannot be examined counts as a file instead of throwing.
    const bool one_file = given.size() == 1 && !fs::is_directory(given.front(), ec);
    // With a.xlsx in the entry, a folder that holds only b.xlsx falls through and makes a list of
    // two, while b.xlsx given by itself replaces a.xlsx.
    if (rows_.empty() && scanned.books.size() == 1 && (one_file || !entry_counts)) {
        take_input(path_text(scanned.books.front().input));
        return;
    }
    if (scanned.books.empty()) {
        return;
    }
    if (entry_counts) {
        // The entry's book was the last one pushed to listed, and it goes in ahead of the new
        // ones, so it becomes the first row.
        rows_.emplace_back(listed.back());
    }
    for (const ListedBook& book : scanned.books) {
        rows_.emplace_back(book);
    }
    fill_list();
}

void App::add_folder() {
    const std::optional<QString> folder = dialogs_.choose_folder(
        this, FileDialogRequest{tq(TextKey::add_folder), {}, {}, {}, browse_folder()});
    if (folder && !folder->isEmpty()) {
        add_inputs({*folder});
    }
}

void App::remove_selected_books() {
    if (book_list_ == nullptr) {
        return;
    }
    // Rows are marked first and dropped in one pass afterwards: erasing them one by one would
    // shift the indexes of the items still to come.
    std::vector<bool> gone(rows_.size(), false);
    for (QTreeWidgetItem* item : book_list_->selectedItems()) {
        gone[static_cast<std::size_t>(book_list_->indexOfTopLevelItem(item))] = true;
    }
    std::vector<ListedRow> kept;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!gone[i]) {
            kept.push_back(std::move(rows_[i]));
        }
    }
    rows_ = std::move(kept);
    if (rows_.size() >= 2) {
        fill_list();
        return;
    }
    // Back to the entries, with the one workbook left as if it had been picked.
    const QString left = rows_.empty() ? QString() : path_text(rows_.front().book.input);
    // The path was copied out above because clearing destroys the row. With no rows, fill_list
    // empties the tree and brings the entries back before they are filled.
    rows_.clear();
    fill_list();
    if (left.isEmpty()) {
        input_entry_->clear();
        output_entry_->clear();
    } else {
        take_input(left);
    }
}

void App::choose_results_folder() {
    const std::optional<QString> folder = dialogs_.choose_folder(
        this, FileDialogRequest{tq(TextKey::choose_folder), {}, {}, {}, results_folder()});
    if (folder && !folder->isEmpty()) {
        results_folder_entry_->setText(q(normalise_path_text(folder->toStdString())));
    }
}

// Redraws everything from rows_. build_list_widgets is called for each fill of two or more rows,
// so it must cope with widgets that exist already.
void App::fill_list() {
    if (rows_.size() >= 2) {
        build_list_widgets();
    }
    if (book_list_ == nullptr) {
        return;
    }
    // This deletes the items, so the selection is lost and no item pointer may be kept across a
    // call.
    book_list_->clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const ListedBook& book = rows_[i].book;
        // Constructing an item with the tree as parent appends it, which keeps item i on row i.
        // Sorting the tree would break update_row and remove_selected_books.
        auto* item = new QTreeWidgetItem(book_list_);
        item->setText(NAME_COLUMN, path_text(book.input.filename()));
        item->setText(FOLDER_COLUMN, path_text(book.input.parent_path()));
        item->setToolTip(NAME_COLUMN, path_text(book.input));
        item->setToolTip(FOLDER_COLUMN, path_text(book.input.parent_path()));
        item->setText(BEFORE_COLUMN, q(human_size(size_of(book.input))));
        item->setTextAlignment(BEFORE_COLUMN, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(AFTER_COLUMN, Qt::AlignRight | Qt::AlignVCenter);
        update_row(i);
    }
    // The list's height follows its rows' height, known only once it holds some.
    book_list_->updateGeometry();
    show_list_or_entries();
}

void App::update_row(std::size_t index) {
    // topLevelItem gives null for an index out of range, so this one test covers both a list not
    // built and a row not drawn yet.
    QTreeWidgetItem* item =
        book_list_ == nullptr ? nullptr : book_list_->topLevelItem(static_cast<int>(index));
    if (item == nullptr) {
        return;
    }
    const ListedRow& row = rows_[index];
    QString state;
    switch (row.state) {
        case BookState::waiting:
            state = tq(TextKey::state_waiting);
            break;
        case BookState::working:
            state = q(fill(t(TextKey::state_working), {{"done", std::to_string(row.pictures_done)},
                                                       {"total", std::to_string(row.pictures)}}));
            break;
        case BookState::shrunk:
            state = tq(TextKey::state_shrunk);
            break;
        case BookState::unchanged:
            state = tq(TextKey::state_unchanged);
            break;
        case BookState::failed:
            state = q(fill(t(TextKey::state_failed),
                           {{"reason", first_line(row.result.reason).toStdString()}}));
            break;
        case BookState::stopped:
            state = tq(TextKey::state_stopped);
            break;
    }
    item->setText(STATE_COLUMN, state);
    item->setToolTip(STATE_COLUMN, state);
    // Only these two outcomes have a size to show; a waiting, working, failed or stopped book gets
    // a dash.
    const bool sized = row.state == BookState::shrunk || row.state == BookState::unchanged;
    item->setText(AFTER_COLUMN, sized ? q(human_size(row.result.after)) : QStringLiteral("—"));
}

void App::show_list_or_entries() {
    const bool list = rows_.size() >= 2;
    input_entry_->setVisible(!list);
    output_entry_->setVisible(!list);
    output_button_->setVisible(!list);
    if (book_list_ != nullptr) {
        place_input_buttons(list);
        book_list_->setVisible(list);
        remove_button_->setVisible(list);
        results_box_->setVisible(list);
        results_folder_button_->setVisible(list);
    }
    place_progress_lines(list);
    if (list) {
        // A workbook that joined from the entry is a row by now.
        input_entry_->clear();
        output_entry_->clear();
    }
    refresh_list_text();
    // Comes after the visibility changes, because set_tab_chain asks whether the list is shown to
    // choose its order.
    set_tab_chain();
}

void App::refresh_list_text() {
    const bool list = rows_.size() >= 2;
    input_label_->setText(tq(list ? TextKey::list_label : TextKey::input));
    output_label_->setText(tq(list ? TextKey::results_label : TextKey::output));
    // The casts give both branches a common pointer type. The list exists whenever there are two
    // rows, since fill_list builds it first.
    input_label_->setBuddy(list ? static_cast<QWidget*>(book_list_) : input_entry_);
    output_label_->setBuddy(list ? static_cast<QWidget*>(results_combo_) : output_entry_);
    add_folder_button_->setText(tq(TextKey::add_folder));
    sub_folders_check_->setText(tq(TextKey::sub_folders));
    stop_button_->setText(tq(TextKey::stop));
    if (book_list_ == nullptr) {
        return;
    }
    remove_button_->setText(tq(TextKey::remove_books));
    // The positions carry meaning: place_of reads 1 as the folder and 2 as replacing, so the order
    // here must match it.
    results_combo_->setItemText(0, tq(TextKey::place_beside));
    results_combo_->setItemText(1, tq(TextKey::place_folder));
    results_combo_->setItemText(2, tq(TextKey::place_replace));
    results_folder_button_->setText(tq(TextKey::choose_folder));
    // Set before the widths are worked out below, since sectionSizeHint measures the heading in
    // the current language.
    book_list_->setHeaderLabels({tq(TextKey::column_name), tq(TextKey::column_folder),
                                 tq(TextKey::column_before), tq(TextKey::column_after),
                                 tq(TextKey::column_state)});
    book_list_->setAccessibleName(tq(TextKey::book_list));
    results_combo_->setAccessibleName(tq(TextKey::results_label));
    results_folder_entry_->setAccessibleName(tq(TextKey::results_folder));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        update_row(i);
    }
    // Name and folder share what the sizes and the state leave; their tooltips hold the rest.
    QHeaderView* header = book_list_->header();
    const int digit = QFontMetrics(book_list_->font()).horizontalAdvance(QLatin1Char('0'));
    // Otherwise the last column, the state, would take up the spare width in spite of its fixed
    // mode.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(NAME_COLUMN, QHeaderView::Stretch);
    header->setSectionResizeMode(FOLDER_COLUMN, QHeaderView::Stretch);
    for (const int column : {BEFORE_COLUMN, AFTER_COLUMN, STATE_COLUMN}) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        // Never narrower than the heading: some fonts draw "Size before" wider than ten digits.
        header->resizeSection(column, std::max(digit * (column == STATE_COLUMN ? 22 : 10),
                                               header->sectionSizeHint(column)));
    }
}

}  // namespace travik

// Running the list: the checks before work, the events of the run, the log's blocks in list
// order and the totals at the end.
#include <algorithm>
#include <limits>
#include <variant>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/app.h"
#include "app/qt_text.h"
#include "app/status_line.h"
#include "shrink/job/human_size.h"
#include "shrink/job/job_args.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "shrink/target/target.h"

namespace travik {

namespace {

// A run begins in start_list, which checks the settings, has planned_books plan the outputs and
// ask before replacing, and only then resets the rows and starts the worker. Each event that comes
// back names its book by index into rows_, and handle_book_event stores it there and redraws the
// row and the totals. Log lines wait in their row until show_finished_blocks can print them in
// list order, with next_block_ as its cursor. The "end" event leads to finish_list, which sums up
// and leaves the running state. Both ends of the run rely on rows_ keeping its order and length
// meanwhile. A place index other than 1 or 2, even -1 for no choice, means beside the input.
ResultPlace place_of(int index) {
    return index == 1   ? ResultPlace::folder
           : index == 2 ? ResultPlace::replace
                        : ResultPlace::beside;
}

std::string name_of(const fs::path& path) {
    return path_to_utf8(path);
}

// The text of a problem found before work, naming the workbook it concerns.
std::string problem_text(const PlanFailure& failure, const std::vector<ListedBook>& books) {
    const std::string path = name_of(failure.path);
    std::string problem;
    // A case that breaks leaves a text that does not say which workbook it is about, so the name
    // is added after the switch. A case that returns concerns a folder shared by the run, or
    // already names both workbooks.
    switch (failure.problem) {
        case PlanProblem::input_gone:
            problem = t(TextKey::invalid_file);
            break;
        case PlanProblem::folder_missing:
            return fill(t(TextKey::folder_missing), {{"folder", path}});
        case PlanProblem::results_folder_not_writable:
            // The chosen folder, whichever workbook comes first.
            return fill(t(TextKey::folder_not_writable), {{"folder", path}});
        case PlanProblem::folder_not_writable:
            problem = fill(t(TextKey::folder_not_writable), {{"folder", path}});
            break;
        case PlanProblem::output_not_file:
            problem = t(TextKey::output_not_file);
            break;
        case PlanProblem::output_too_long:
            problem = t(TextKey::output_too_long);
            break;
        case PlanProblem::same_output:
            // Both indexes refer to the list given to plan_books, so the caller must pass that
            // same list here.
            return fill(t(TextKey::same_output), {{"name", name_of(books[failure.book].input)},
                                                  {"other", name_of(books[failure.other].input)},
                                                  {"output", path}});
        case PlanProblem::backup_exists:
            problem = fill(t(TextKey::backup_exists), {{"backup", path}});
            break;
    }
    return fill(t(TextKey::problem_in_book),
                {{"name", name_of(books[failure.book].input)}, {"problem", problem}});
}

// The progress bar counts in int; a larger count stops at the greatest int instead of wrapping
// round to a negative one.
int clamp_to_int(std::size_t value) {
    return static_cast<int>(std::min<std::size_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

// An empty result means that the user has already seen a warning or has declined the question, so
// the caller just returns without a message of its own.
std::optional<std::vector<PlannedBook>> App::planned_books() {
    const ResultPlace place = place_of(results_combo_->currentIndex());
    const std::string folder_text =
        normalise_path_text(trim_white_space(results_folder_entry_->text().toStdString()));
    if (place == ResultPlace::folder && folder_text.empty()) {
        dialogs_.show_warning(this, tq(TextKey::error), tq(TextKey::no_results_folder));
        return std::nullopt;
    }
    const std::vector<ListedBook> books = listed_books();
    auto planned = plan_books(books, place, path_from_utf8(folder_text));
    if (const PlanFailure* failure = std::get_if<PlanFailure>(&planned)) {
        dialogs_.show_warning(this, tq(TextKey::error), q(problem_text(*failure, books)));
        return std::nullopt;
    }
    // Asked only once the plan holds, so that nobody confirms a run that could not start.
    if (place == ResultPlace::replace) {
        const QString question =
            q(fill(t(TextKey::confirm_replace), {{"count", std::to_string(books.size())}}));
        if (!dialogs_.ask_yes_no(this, tq(TextKey::place_replace), question)) {
            return std::nullopt;
        }
    }
    // A failure has returned above, so the variant holds the plan here and get cannot throw.
    std::vector<PlannedBook> out = std::get<std::vector<PlannedBook>>(std::move(planned));
    // Set after the last way out, so a refused start keeps the earlier folder. Without a chosen
    // folder it is that of the first output, and front() needs a plan with at least one book.
    results_folder_ = place == ResultPlace::folder ? path_from_utf8(folder_text)
                                                   : out.front().output.parent_path();
    return out;
}

// Everything that can refuse the start comes before the first change to the rows, the log or the
// progress lines, so a refusal leaves the results of the last run on view.
void App::start_list() {
    const std::optional<std::int64_t> width =
        parse_picture_limit(width_entry_->text().toStdString());
    const std::optional<std::int64_t> height =
        parse_picture_limit(height_entry_->text().toStdString());
    if (!width || !height) {
        dialogs_.show_warning(this, tq(TextKey::error), tq(TextKey::invalid_size));
        return;
    }
    // The target applies to each workbook, as in travik-cli's batches.
    const std::optional<std::uint64_t> target = chosen_target();
    // This tests for a missing value, not for zero: a target of 0 is valid and means that none is
    // set, as the test further down shows.
    if (!target) {
        dialogs_.show_warning(this, tq(TextKey::error), tq(TextKey::invalid_target));
        return;
    }
    const std::optional<std::vector<PlannedBook>> books = planned_books();
    if (!books) {
        return;
    }
    BookRunSettings settings;
    settings.max_width = *width;
    settings.max_height = *height;
    settings.ppi = chosen_ppi();
    // Index 2 is the one that place_of turns into replace; the two must stay in step.
    settings.replace = results_combo_->currentIndex() == 2;
    settings.places = places_.job;
    settings.options.png_palette_quality =
        palette_check_->isChecked() ? PNG_PALETTE_DEFAULT_QUALITY : 0;
    if (*target != 0) {
        // The number is captured by value because target ends with this method, while the job runs
        // later.
        settings.run_job = [bytes = *target](const JobArgs& args, JobQueue& queue,
                                             const JobPlaces& places, const JobOptions& options) {
            process_to_target(args, bytes, queue, places, options, TargetOptions{true, {}});
        };
    }

    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // Keeps the book and drops the state, log, counts and result of an earlier run. Were
        // finished left set, old blocks would be printed again.
        rows_[i] = ListedRow(rows_[i].book);
    }
    next_block_ = 0;
    set_running(true);
    // Redraws each row through update_row, so the reset states show in the list.
    refresh_list_text();
    // An empty bar needs a range of at least 1, since 0 to 0 would make it a busy bar.
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
    count_label_->setText(QStringLiteral("0 / ") + QString::number(rows_.size()));
    size_label_->setText(QStringLiteral("—"));
    status_label_->setText(tq(TextKey::processing));
    log_view_->clear();
    for (const PlannedBook& book : *books) {
        // taken is filled only when the output had to get another name. These lines follow the
        // clearing of the log, or they would be lost.
        if (!book.taken.empty()) {
            append_log(q(fill(t(TextKey::output_renamed), {{"name", name_of(book.input)},
                                                           {"taken", name_of(book.taken)},
                                                           {"output", name_of(book.output)}})));
        }
    }
    // Last of all, so that the first event meets reset rows and a cleared log.
    start_list_worker(*books, settings);
}

void App::handle_book_event(const BookEvent& event) {
    const JobMessage& m = event.message;
    // Tested before the index, because the end belongs to the whole run and not to one book.
    if (m.kind == "end") {
        finish_list();
        return;
    }
    if (event.book >= rows_.size()) {
        return;
    }
    ListedRow& row = rows_[event.book];
    if (m.kind == "started") {
        row.state = BookState::working;
    } else if (m.kind == "total") {
        row.pictures = m.count;
    } else if (m.kind == "progress") {
        row.pictures_done = m.index;
    } else if (m.kind == "log" || m.kind == "sizes") {
        // Kept in the row and not logged at once, so that lines of books that run side by side
        // cannot mix.
        row.log.push_back(q(m.text));
    } else if (m.kind == "finished") {
        row.result = event.result;
        // The flag, the result and the state must all be set before show_finished_blocks, which
        // reads them.
        row.finished = true;
        row.state = event.result.outcome == BookOutcome::shrunk      ? BookState::shrunk
                    : event.result.outcome == BookOutcome::unchanged ? BookState::unchanged
                    : event.result.outcome == BookOutcome::failed    ? BookState::failed
                                                                     : BookState::stopped;
        show_finished_blocks();
    }
    update_row(event.book);
    // Counted afresh from all rows at each event, so a repeated message cannot add twice. If one
    // book finished after 4 of its 10 pictures and another has done 2 of 5, the bar stands at 12
    // of 15 and the label at 1 / 2.
    std::size_t pictures = 0;
    std::size_t done = 0;
    std::size_t books_done = 0;
    for (const ListedRow& r : rows_) {
        // A finished book counts its pictures as done, whatever it reached.
        pictures += r.pictures;
        done += r.finished ? r.pictures : r.pictures_done;
        books_done += r.finished ? 1 : 0;
    }
    // The maximum goes first, because the bar ignores a value outside its range. It grows as books
    // report their totals, so the bar can also step back.
    progress_bar_->setMaximum(std::max(clamp_to_int(pictures), 1));
    progress_bar_->setValue(clamp_to_int(done));
    count_label_->setText(QString::number(books_done) + QStringLiteral(" / ") +
                          QString::number(rows_.size()));
}

void App::show_finished_blocks() {
    // Stops at the first unfinished book. If the second of three finishes first, nothing is
    // printed; once the first is done, both blocks follow in order.
    while (next_block_ < rows_.size() && rows_[next_block_].finished) {
        const ListedRow& row = rows_[next_block_++];
        // A book stopped before it logged a line gets no block. The cursor has already moved past
        // it, so the loop goes on.
        if (row.state == BookState::stopped && row.log.empty()) {
            continue;
        }
        const std::string name = name_of(row.book.input);
        append_log(QStringLiteral("— ") + q(name));
        for (const QString& line : row.log) {
            append_log(line);
        }
        const BookResult& r = row.result;
        if (row.state == BookState::shrunk) {
            append_log(q(fill(t(TextKey::batch_shrunk), {{"name", name},
                                                         {"before", human_size(r.before)},
                                                         {"after", human_size(r.after)}})));
        } else if (row.state == BookState::unchanged) {
            append_log(q(fill(t(TextKey::batch_unchanged),
                              {{"name", name}, {"size", human_size(r.before)}})));
        } else if (row.state == BookState::failed) {
            append_log(q(fill(t(TextKey::batch_failed), {{"name", name}, {"reason", r.reason}})));
        } else {
            append_log(q(name) + QStringLiteral(": ") + tq(TextKey::state_stopped));
        }
    }
}

void App::finish_list() {
    std::size_t shrunk = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    for (const ListedRow& row : rows_) {
        // Stopped books stay out of the counts and of both sums, so the sizes before and after
        // cover the same books.
        if (row.state == BookState::stopped || !row.finished) {
            continue;
        }
        shrunk += row.state == BookState::shrunk ? 1 : 0;
        unchanged += row.state == BookState::unchanged ? 1 : 0;
        failed += row.state == BookState::failed ? 1 : 0;
        before += row.result.before;
        after += row.result.after;
    }
    const QString totals =
        q(fill(t(TextKey::batch_total), {{"shrunk", std::to_string(shrunk)},
                                         {"unchanged", std::to_string(unchanged)},
                                         {"failed", std::to_string(failed)},
                                         {"before", human_size(before)},
                                         {"after", human_size(after)}}));
    size_label_->setText(totals);
    // Read before set_running, so that the choice below does not depend on what that call does to
    // the flag.
    const bool stopped = stop_asked_;
    set_running(false);
    refresh_list_text();
    // One shrunk or unchanged book is enough; a run that only failed or was stopped leaves the
    // button disabled.
    open_folder_button_->setEnabled(shrunk + unchanged > 0);
    if (stopped) {
        status_label_->setText(tq(TextKey::status_stopped));
        append_log(tq(TextKey::status_stopped));
        return;
    }
    // Failures are shown in their rows and blocks; the others are done all the same.
    status_label_->setText(tq(TextKey::status_list_done));
    // Comes last, when the buttons, rows and status line already show the end of the run. A
    // stopped run has returned above and gets no dialog.
    dialogs_.show_info(this, tq(TextKey::done), totals);
}

}  // namespace travik

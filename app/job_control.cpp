// Starting a job on its worker thread and showing what it reports.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>

#include <vips/vips.h>

#include "app/app.h"
#include "app/qt_text.h"
#include "app/status_line.h"
#include "app/validate.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "shrink/target/target.h"

namespace travik {

namespace {

std::atomic<int> RUNNING_WORKERS{0};
// Set by Stop, and once the window has closed: running jobs stop and clean up after themselves.
std::atomic<bool> CANCEL{false};
// How long a closed window waits for its job to clean up before the process ends regardless: a
// stopped job ends within moments, so only a job that hangs meets this.
constexpr std::chrono::seconds CLEAN_UP_WAIT{60};

int clamp_to_int(std::size_t value) {
    return static_cast<int>(std::min<std::size_t>(value, std::numeric_limits<int>::max()));
}

QString counter_text(std::size_t index, std::size_t count) {
    return QString::number(index) + QStringLiteral(" / ") + QString::number(count);
}

}  // namespace

int running_workers() {
    return RUNNING_WORKERS.load();
}

int end_program(int exit_code) {
    if (running_workers() > 0) {
        // A job is still running on its detached thread. It is asked to stop, which ends the
        // picture it is on within a tile, removes its temporary folder and files and leaves the
        // output as it was; the window is gone already, and the process waits for that clean-up.
        // Returning from main would run the static destructors of Qt, libvips and the C++
        // library underneath a job, so the process ends here instead, without them.
        CANCEL.store(true);
        const auto deadline = std::chrono::steady_clock::now() + CLEAN_UP_WAIT;
        while (running_workers() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        end_process_now(exit_code);
    }
    return exit_code;
}

std::variant<JobArgs, TextKey> App::validate() const {
    return validate_fields(
        JobFields{input_entry_->text().toStdString(), output_entry_->text().toStdString(),
                  width_entry_->text().toStdString(), height_entry_->text().toStdString()});
}

void App::start_processing() {
    if (rows_.size() >= 2) {
        start_list();
        return;
    }
    const std::variant<JobArgs, TextKey> checked = validate();
    if (const TextKey* problem = std::get_if<TextKey>(&checked)) {
        dialogs_.show_warning(this, tq(TextKey::error), tq(*problem));
        return;
    }
    JobArgs args = std::get<JobArgs>(checked);
    args.ppi = chosen_ppi();
    const std::optional<std::uint64_t> target = chosen_target();
    if (!target) {
        dialogs_.show_warning(this, tq(TextKey::error), tq(TextKey::invalid_target));
        return;
    }

    // A dangling link or a folder also counts as something the job would replace.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(args.output, ec))) {
        const QString question = tq(TextKey::confirm_overwrite);
        if (!dialogs_.ask_yes_no(this, question, question)) {
            return;
        }
    }

    JobOptions options;
    options.cancel = &CANCEL;
    options.png_palette_quality = palette_check_->isChecked() ? PNG_PALETTE_DEFAULT_QUALITY : 0;

    set_running(true);
    progress_bar_->setValue(0);
    count_label_->setText(QStringLiteral("0 / 0"));
    size_label_->setText(QStringLiteral("—"));
    log_view_->clear();
    // The status line says the workbook is being checked until its pictures are counted; with a
    // target, the trial passes come first.
    enter_phase(JobPhase::checking);
    lock_fit_controls(*target != 0);

    start_worker(args, options, *target);
}

void App::start_worker(const JobArgs& args, const JobOptions& options, std::uint64_t target) {
    // The worker holds its own share of the queue: if the window goes away mid-job, the job
    // still posts into a live queue.
    std::shared_ptr<JobQueue> queue = message_queue;
    JobPlaces job_places = places_.job;
    RUNNING_WORKERS.fetch_add(1);
    try {
        worker = std::thread([queue, args, job_places, options, target, run = run_job] {
            try {
                if (target != 0) {
                    process_to_target(args, target, *queue, job_places, options,
                                      TargetOptions{true, {}});
                } else {
                    run(args, *queue, job_places, options);
                }
            } catch (...) {
                // The job promises to catch everything; should anything slip through anyway,
                // the window must still get its one closing message or Start stays disabled.
                queue->put(JobMessage{"error", "Unexpected failure in the job", 0, 0});
            }
            vips_thread_shutdown();
            RUNNING_WORKERS.fetch_sub(1);
        });
        // Never joined: closing the window must not wait for a job (main ends the process).
        worker.detach();
    } catch (const std::system_error& failure) {
        RUNNING_WORKERS.fetch_sub(1);
        message_queue->put(JobMessage{"error", failure.what(), 0, 0});
    }
}

void App::start_list_worker(const std::vector<PlannedBook>& books,
                            const BookRunSettings& settings) {
    std::shared_ptr<BookQueue> queue = book_queue;
    BookRunSettings run = settings;
    run.options.cancel = &CANCEL;
    RUNNING_WORKERS.fetch_add(1);
    try {
        worker = std::thread([queue, books, run] {
            try {
                run_books(books, run, *queue);
            } catch (...) {
                // The run reports every book itself; the window still needs its end.
                queue->put(BookEvent{0, JobMessage{"end", "", 0, 0}, {}});
            }
            vips_thread_shutdown();
            RUNNING_WORKERS.fetch_sub(1);
        });
        worker.detach();
    } catch (const std::system_error& failure) {
        RUNNING_WORKERS.fetch_sub(1);
        for (std::size_t i = 0; i < books.size(); ++i) {
            book_queue->put(BookEvent{i, JobMessage{"finished", "", 0, 0},
                                      BookResult{BookOutcome::failed, 0, 0, failure.what()}});
        }
        book_queue->put(BookEvent{0, JobMessage{"end", "", 0, 0}, {}});
    }
}

void App::poll_messages() {
    // No period runs while this one drains the queue or a box is open.
    poll_timer_->stop();
    while (std::optional<JobMessage> message = message_queue->try_take()) {
        const JobMessage& m = *message;
        follow_phase(m);
        if (m.kind == "total") {
            progress_bar_->setMaximum(std::max(clamp_to_int(m.count), 1));
            count_label_->setText(counter_text(0, m.count));
        } else if (m.kind == "progress") {
            progress_bar_->setValue(clamp_to_int(m.index));
            count_label_->setText(counter_text(m.index, m.count));
        } else if (m.kind == "log") {
            append_log(QString::fromStdString(m.text));
        } else if (m.kind == "sizes") {
            size_label_->setText(QString::fromStdString(m.text));
        } else if (m.kind == "done") {
            set_running(false);
            open_folder_button_->setEnabled(true);
            status_label_->setText(tq(TextKey::status_done));
            dialogs_.show_info(this, tq(TextKey::done), QString::fromStdString(m.text));
        } else if (m.kind == "error" && stop_asked_ && m.text == "Interrupted") {
            // Stopped on request: no failure, so no box; the output is as it was.
            set_running(false);
            status_label_->setText(tq(TextKey::status_stopped));
            append_log(tq(TextKey::status_stopped));
        } else if (m.kind == "error") {
            set_running(false);
            status_label_->setText(tq(TextKey::error));
            const QString failure = QString::fromStdString(m.text);
            append_log(failure);
            dialogs_.show_error(this, tq(TextKey::error), failure);
        }
    }
    while (std::optional<BookEvent> event = book_queue->try_take()) {
        handle_book_event(*event);
    }
    // Armed only now, so a box that is still open never overlaps the next period.
    poll_timer_->start(100);
}

void App::append_log(const QString& line) {
    log_view_->setReadOnly(false);
    log_view_->moveCursor(QTextCursor::End);
    log_view_->insertPlainText(line + u'\n');
    log_view_->moveCursor(QTextCursor::End);
    log_view_->ensureCursorVisible();
    log_view_->setReadOnly(true);
}

void App::set_running(bool running) {
    if (running) {
        CANCEL.store(false);
        stop_asked_ = false;
        // Read before Start is disabled, which hands its focus on.
        start_had_focus_ = focusWidget() == start_button_;
        open_folder_button_->setEnabled(false);
        sizing_combo_->setEnabled(false);
        ppi_combo_->setEnabled(false);
    } else {
        sizing_changed();
        fit_changed();
    }
    start_button_->setEnabled(!running);
    if (!running && start_had_focus_) {
        // A disabled button hands its focus on; it comes back where Start left it.
        start_button_->setFocus(Qt::OtherFocusReason);
    }
    stop_button_->setEnabled(running);
    palette_check_->setEnabled(!running);
    // The list's rows stand for the books of the run, so the list stays as it is until its end.
    list_running_ = running && rows_.size() >= 2;
    for (QWidget* widget :
         std::initializer_list<QWidget*>{input_button_, add_folder_button_, sub_folders_check_}) {
        widget->setEnabled(!list_running_);
    }
    if (book_list_ == nullptr) {
        return;
    }
    results_combo_->setEnabled(!list_running_);
    const bool folder = results_combo_->currentIndex() == 1;
    results_folder_entry_->setEnabled(!list_running_ && folder);
    results_folder_button_->setEnabled(!list_running_ && folder);
    remove_button_->setEnabled(!list_running_ && !book_list_->selectedItems().isEmpty());
}

void App::stop_processing() {
    stop_asked_ = true;
    CANCEL.store(true);
    stop_button_->setEnabled(false);
}

void App::open_output_folder() {
    // The list's results went to one folder, or beside the first input.
    const fs::path parent =
        rows_.size() >= 2
            ? results_folder_
            : path_from_utf8(trim_white_space(output_entry_->text().toStdString())).parent_path();
    std::error_code ec;
    fs::path folder;
    if (!parent.empty() && fs::is_directory(parent, ec)) {
        folder = fs::absolute(parent, ec);
        if (ec) {
            folder = parent;
        }
    } else {
        folder = fs::current_path(ec);
    }
    const QString folder_text = path_text(folder);
    if (!dialogs_.open_folder(folder_text)) {
        dialogs_.show_error(this, tq(TextKey::error),
                            q(fill(text_in(lang, TextKey::folder_not_opened),
                                   {{"folder", folder_text.toStdString()}})));
    }
}

}  // namespace travik

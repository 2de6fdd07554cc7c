// The main window: owner of the current language, the fields, the widgets, the job queue and the
// worker thread.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/about.h"
#include "app/dialogs.h"
#include "shrink/job/batch_plan.h"
#include "shrink/job/book_runner.h"
#include "shrink/job/job.h"
#include "texts/texts.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QVBoxLayout;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTranslator;

namespace travik {

namespace fs = std::filesystem;

class StatusLine;

// "Microsoft YaHei UI" where it exists, else a font that holds every Chinese text.
QFont ui_font(int points = 11, bool bold = false);
// "Consolas" where it exists, else a monospace font.
QFont log_font();

// Where the window reads its documents and its jobs leave their files; the defaults are the
// folder beside the executable and the user's real folders.
struct AppPlaces {
    fs::path resource_dir;
    JobPlaces job;
    // Where Qt's own translations are looked for; empty for qt_translation_dirs().
    std::vector<fs::path> translation_dirs = {};
};

// The program's icon in every size it ships, for the title bar and the task bar.
QIcon app_icon();

// Jobs whose worker thread has not finished yet, over all windows of the process.
int running_workers();

// Called once the event loop has returned: while a job still runs, asks it to stop, waits until
// it has cleaned up (a minute at most, for a job that hangs) and ends the process; otherwise
// gives back exit_code for main to return.
int end_program(int exit_code);

// What Start runs on the worker thread: the shrink job, or a stand-in in tests.
using JobRunner =
    std::function<void(const JobArgs&, JobQueue&, const JobPlaces&, const JobOptions&)>;

// What the running job is doing, as its messages tell: the archive is read and tested until
// "total", the pictures follow, and the output is packed after the last "progress".
enum class JobPhase { idle, checking, pictures, packing };

class App : public QWidget {
  public:
    explicit App(Dialogs dialogs, AppPlaces places = {}, QWidget* parent = nullptr);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void build_ui();
    void refresh_text();
    void language_changed();
    void preset_changed();
    // The sizing choice: the box alone, or as shown in the workbook at the chosen resolution.
    void sizing_changed();
    // 0 for the box alone, else the chosen pixels per inch.
    unsigned chosen_ppi() const;
    // "Fit under": the chooser usable only while it is ticked.
    void fit_changed();
    // 0 without "Fit under", the target in bytes with it, nothing when its size is not one.
    std::optional<std::uint64_t> chosen_target() const;
    void choose_input();
    void choose_output();

    // The job arguments from the fields, or the text key that says what is wrong.
    std::variant<JobArgs, TextKey> validate() const;
    void start_processing();
    // Drains the job queue without waiting, then arms the timer again.
    void poll_messages();
    void append_log(const QString& line);
    void open_output_folder();

    // Files and folders given at once (a drop, the command line, Explorer), by the rules of a
    // drop: folders walked (their sub-folders with the tick), workbooks listed once, other files
    // passed over with a line in the log. Two or more workbooks show the list.
    void add_inputs(const QStringList& paths);
    // Handlers of the Add-folder, Remove, Stop and results-folder buttons.
    void add_folder();
    void remove_selected_books();
    void stop_processing();
    void choose_results_folder();

    void show_about();
    // The new document window, or nullptr when the file could not be read.
    QWidget* show_document(DocumentKind kind);
    fs::path resource_path(std::string_view file_name) const;

    // Mirrors the text table's current language, which the running job also reads.
    Language lang = Language::zh_CN;
    // Shared with the worker, so a job still running when the window goes keeps a live queue.
    std::shared_ptr<JobQueue> message_queue;
    // The last job's thread: detached at once, never joined.
    std::thread worker;
    // The events of a run of the list, shared with its thread as message_queue is.
    std::shared_ptr<BookQueue> book_queue;
    // The job that Start runs.
    JobRunner run_job = [](const JobArgs& args, JobQueue& queue, const JobPlaces& places,
                           const JobOptions& options) {
        process_excel(args, queue, places, options);
    };

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Enter that no focused control takes presses Start, the window's default button.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // The parts of the widget tree, top to bottom; each returns what build_ui adds to the window.
    QLayout* build_top_bar();
    QWidget* build_file_frame();
    QWidget* build_size_frame();
    // The size frame's row for the sizing choice; room is left at its end.
    QLayout* build_sizing_row();
    void refresh_sizing_text();
    // "Fit under" and its sizes, added to the sizing row (fit_target.cpp).
    void build_fit_controls(QHBoxLayout* row);
    void fit_chosen(int index);
    void refresh_fit_text();
    // While a job runs; with a target, the status line says it is preparing until "total".
    void lock_fit_controls(bool preparing);
    QLayout* build_action_bar();
    QWidget* build_progress_frame();

    // One workbook of the list, with what its run has shown so far.
    enum class BookState { waiting, working, shrunk, unchanged, failed, stopped };
    struct ListedRow {
        explicit ListedRow(ListedBook listed) : book(std::move(listed)) {}
        ListedBook book;
        BookState state = BookState::waiting;
        std::size_t pictures = 0;
        std::size_t pictures_done = 0;
        BookResult result;
        std::vector<QString> log;  // the block shown once it and the books before are done
        bool finished = false;
    };

    // The same for a path from the open dialog and for a dropped file.
    void take_input(const QString& path);
    void build_list_widgets();
    // Browse and Add folder beside the input entry, or beside the list with Remove.
    void place_input_buttons(bool list);
    // The tab order of the mode shown: the list's controls where they stand, or after the
    // log view while the entries are shown.
    void set_tab_chain();
    // The progress lines of the mode shown: below the bar, or beside it and in the action bar
    // to leave the log its height beside a list (list_room.cpp).
    void place_progress_lines(bool list);
    // Shows the list (two or more workbooks) or the entries (fewer), as the rows say.
    void show_list_or_entries();
    void fill_list();
    void update_row(std::size_t index);
    void refresh_list_text();
    std::vector<ListedBook> listed_books() const;
    // Running the list: checks before work, the run's thread, its events, its end.
    void start_list();
    std::optional<std::vector<PlannedBook>> planned_books();
    void start_list_worker(const std::vector<PlannedBook>& books, const BookRunSettings& settings);
    void handle_book_event(const BookEvent& event);
    void show_finished_blocks();
    void finish_list();
    // Start, Stop and the locked controls while a job runs, or as they are when idle.
    void set_running(bool running);
    // target 0: the ordinary job; else it must fit in that many bytes.
    void start_worker(const JobArgs& args, const JobOptions& options, std::uint64_t target = 0);
    // Qt's own texts (standard buttons, the file dialog) in the current language.
    void load_qt_translation();
    // Tab order, Enter and the labels tied to their entries.
    void set_up_keyboard();
    // The busy bar and the status line of a phase, and the focus once the job has ended.
    void enter_phase(JobPhase phase);
    void follow_phase(const JobMessage& message);
    // Where the file choosers open.
    QString browse_folder() const;
    QString save_folder() const;
    QString results_folder() const;

    Dialogs dialogs_;
    AppPlaces places_;
    QTimer* poll_timer_ = nullptr;
    std::unique_ptr<QTranslator> qt_translator_;
    JobPhase phase_ = JobPhase::idle;
    // The bar's last determinate range and value, restored when a busy phase ends.
    int phase_total_ = 1;
    int phase_index_ = 0;
    // Start had the focus when the job began, and gets it back at its end.
    bool start_had_focus_ = false;

    QLabel* heading_label_ = nullptr;
    QLabel* language_label_ = nullptr;
    QComboBox* language_combo_ = nullptr;
    QPushButton* about_button_ = nullptr;
    QGroupBox* file_group_ = nullptr;
    QLabel* input_label_ = nullptr;
    QLineEdit* input_entry_ = nullptr;
    QPushButton* input_button_ = nullptr;
    QLabel* output_label_ = nullptr;
    QLineEdit* output_entry_ = nullptr;
    QPushButton* output_button_ = nullptr;
    QGroupBox* size_group_ = nullptr;
    QLabel* preset_label_ = nullptr;
    QComboBox* preset_combo_ = nullptr;
    QLabel* width_label_ = nullptr;
    QLineEdit* width_entry_ = nullptr;
    QLabel* height_label_ = nullptr;
    QLineEdit* height_entry_ = nullptr;
    QCheckBox* palette_check_ = nullptr;
    QLabel* sizing_label_ = nullptr;
    QComboBox* sizing_combo_ = nullptr;
    QComboBox* ppi_combo_ = nullptr;
    QCheckBox* fit_check_ = nullptr;
    QComboBox* fit_combo_ = nullptr;
    QLabel* note_label_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* open_folder_button_ = nullptr;
    QPushButton* eula_button_ = nullptr;
    QPushButton* privacy_button_ = nullptr;
    QGroupBox* progress_group_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* count_label_ = nullptr;
    QLabel* size_label_ = nullptr;
    StatusLine* status_label_ = nullptr;
    QPlainTextEdit* log_view_ = nullptr;

    QGridLayout* file_grid_ = nullptr;
    QHBoxLayout* action_bar_ = nullptr;
    QVBoxLayout* progress_box_ = nullptr;
    QVBoxLayout* list_buttons_ = nullptr;
    // The list's own widgets: nullptr until the list first shows.
    QTreeWidget* book_list_ = nullptr;
    QPushButton* add_folder_button_ = nullptr;
    QCheckBox* sub_folders_check_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QWidget* results_box_ = nullptr;
    QComboBox* results_combo_ = nullptr;
    QLineEdit* results_folder_entry_ = nullptr;
    QPushButton* results_folder_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;

    std::vector<ListedRow> rows_;
    // During and after a run of the list: where its results went, and the next block to show.
    fs::path results_folder_;
    std::size_t next_block_ = 0;
    bool list_running_ = false;
    bool stop_asked_ = false;
};

}  // namespace travik

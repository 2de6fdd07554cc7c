/*
 * Sets up the main window and answers its language, preset, file and drop controls. The
 * constructor builds the widgets, writes their texts through refresh_text and starts the poll
 * timer last; a change of language runs refresh_text again over the same widgets. Input comes from
 * the open dialog or a drop: take_input fills both path entries for a single pick, and add_inputs
 * gets the rest. A cancelled dialog leaves the fields as they were.
 */
#include "app/app.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include "app/places.h"
#include "app/qt_text.h"
#include "app/status_line.h"
#include "app/validate.h"
#include "shrink/platform.h"
#include "texts/product.h"

namespace travik {

namespace {

const QStringList& file_filters() {
    static const QStringList filters = {QStringLiteral("Excel (*.xlsx *.xlsm *.xltx *.xltm)"),
                                        QStringLiteral("All files (*.*)")};
    return filters;
}

// The local files and folders being dragged, if any of them is a workbook, an old workbook (to
// be told why it is passed over) or a folder; a drag of nothing else is refused.
QStringList dropped_inputs(const QMimeData* data) {
    // One usable item lets the whole drag in: Book.xlsx with notes.txt returns both paths,
    // notes.txt alone returns none. Both drag handlers take an empty list as a refusal.
    QStringList paths;
    bool usable = false;
    if (data == nullptr || !data->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) {
            continue;
        }
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        const std::string extension = lower_extension(path_from_utf8(path.toStdString()));
        usable = usable || info.isDir() ||
                 (info.isFile() && (is_supported_workbook(path_from_utf8(path.toStdString())) ||
                                    extension == ".xls" || extension == ".xlt"));
        paths << path;
    }
    return usable ? paths : QStringList();
}

}  // namespace

QFont ui_font(int points, bool bold) {
    QFont font;
    // Noto Sans CJK stands in where "Microsoft YaHei UI" is missing, so Chinese never shows
    // as empty boxes; Qt takes the first family that exists.
    font.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans CJK TC")});
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QFont log_font() {
    QFont font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("Noto Sans Mono CJK SC")});
    // Should none of the three families be installed, the hint still steers Qt to a fixed-width
    // font.
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(11);
    return font;
}

App::App(Dialogs dialogs, AppPlaces places, QWidget* parent)
    : QWidget(parent), dialogs_(std::move(dialogs)), places_(std::move(places)) {
    lang = Language::zh_CN;
    // load_qt_translation reads lang and refresh_text reads the text table, so both are set before
    // either is called.
    set_current_language(lang);
    load_qt_translation();

    // For the whole program, so the message boxes and dialogs (windows of their own, which do
    // not inherit the main window's font) look like the window.
    QApplication::setFont(ui_font());
    qApp->setStyleSheet(QStringLiteral("QPushButton { padding: 5px 8px; }"));
    setFont(ui_font());

    message_queue = std::make_shared<JobQueue>();
    book_queue = std::make_shared<BookQueue>();

    resize(900, 800);
    setMinimumSize(820, 720);
    setAcceptDrops(true);
    setWindowIcon(app_icon());

    build_ui();
    // Has to follow build_ui: the widget pointers are nullptr until then, and refresh_text uses
    // them unchecked.
    refresh_text();

    poll_timer_ = new QTimer(this);
    poll_timer_->setObjectName(QStringLiteral("poll_timer"));
    // Fires once per start, and poll_messages arms it again, so a slow poll delays the next one
    // instead of overlapping it.
    poll_timer_->setSingleShot(true);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll_messages(); });
    poll_timer_->start(100);
}

// Defined here, where QTranslator is complete, because the header only declares it and unique_ptr
// must be able to delete it. The worker thread has to be detached by now: destroying a joinable
// std::thread ends the process.
App::~App() = default;

QIcon app_icon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/travik_%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

void App::load_qt_translation() {
    // The previous translator goes first, so a language that names no file, or whose file is not
    // found, gets Qt's English texts and not those of the language before.
    if (qt_translator_) {
        QCoreApplication::removeTranslator(qt_translator_.get());
        qt_translator_.reset();
    }
    const std::string_view file = qt_translation_file(lang);
    if (file.empty()) {
        return;
    }
    const std::optional<fs::path> dir = first_holding(
        places_.translation_dirs.empty() ? qt_translation_dirs() : places_.translation_dirs, file);
    auto translator = std::make_unique<QTranslator>();
    // Without the file Qt's texts stay English, which is all a missing file costs.
    if (dir && translator->load(path_text(*dir / path_from_utf8(file)))) {
        // The application does not take ownership, so qt_translator_ has to keep the object alive
        // while it is installed. Moving the unique_ptr leaves the object's address unchanged.
        QCoreApplication::installTranslator(translator.get());
        qt_translator_ = std::move(translator);
    }
}

// Runs from the constructor and at each change of language, so a widget whose translated text is
// not set from here would keep the old language. The paths and sizes in the entries are left
// alone.
void App::refresh_text() {
    setWindowTitle(tq(TextKey::title));
    heading_label_->setText(tq(TextKey::title) + QStringLiteral("  v") + q(VERSION));
    language_label_->setText(tq(TextKey::language_label));
    language_combo_->setCurrentText(q(language_label(lang)));
    about_button_->setText(tq(TextKey::about));

    file_group_->setTitle(tq(TextKey::help));
    input_label_->setText(tq(TextKey::input));
    output_label_->setText(tq(TextKey::output));
    input_button_->setText(tq(TextKey::select_file));
    output_button_->setText(tq(TextKey::select_output));

    size_group_->setTitle(tq(TextKey::size));
    preset_label_->setText(tq(TextKey::preset));
    width_label_->setText(tq(TextKey::max_width));
    height_label_->setText(tq(TextKey::max_height));
    palette_check_->setText(tq(TextKey::png_palette));
    refresh_sizing_text();
    refresh_fit_text();
    note_label_->setText(tq(TextKey::local_only));

    start_button_->setText(tq(TextKey::start));
    open_folder_button_->setText(tq(TextKey::open_folder));
    eula_button_->setText(tq(TextKey::eula));
    privacy_button_->setText(tq(TextKey::privacy));

    progress_group_->setTitle(tq(TextKey::progress));
    refresh_list_text();

    // What screen readers announce for each entry and chooser; buttons speak their own text.
    language_combo_->setAccessibleName(tq(TextKey::language_label));
    input_entry_->setAccessibleName(tq(TextKey::input));
    output_entry_->setAccessibleName(tq(TextKey::output));
    preset_combo_->setAccessibleName(tq(TextKey::preset));
    width_entry_->setAccessibleName(tq(TextKey::max_width));
    height_entry_->setAccessibleName(tq(TextKey::max_height));
    progress_bar_->setAccessibleName(tq(TextKey::progress));
    log_view_->setAccessibleName(tq(TextKey::log_view));

    // A status set by a job keeps its words, in whatever language it was written.
    if (input_entry_->text().isEmpty() && rows_.empty()) {
        status_label_->setText(tq(TextKey::status_ready));
    }
}

void App::language_changed() {
    // A label that matches no language changes nothing. Otherwise refresh_text comes last, as it
    // reads what the steps before it set.
    const std::optional<Language> chosen =
        language_from_label(language_combo_->currentText().toStdString());
    if (!chosen) {
        return;
    }
    lang = *chosen;
    set_current_language(lang);
    load_qt_translation();
    refresh_text();
}

// A preset with both sizes writes them into the entries and locks them. Any other choice, even a
// name not in PRESETS, unlocks them and keeps the numbers last shown as a starting point.
void App::preset_changed() {
    const std::string name = preset_combo_->currentText().toStdString();
    const auto found = std::find_if(PRESETS.begin(), PRESETS.end(),
                                    [&](const Preset& preset) { return preset.name == name; });
    if (found != PRESETS.end() && found->width && found->height) {
        width_entry_->setText(QString::number(*found->width));
        height_entry_->setText(QString::number(*found->height));
        width_entry_->setEnabled(false);
        height_entry_->setEnabled(false);
        return;
    }
    width_entry_->setEnabled(true);
    height_entry_->setEnabled(true);
}

void App::choose_input() {
    const std::optional<QStringList> picked = dialogs_.open_files(
        this, FileDialogRequest{tq(TextKey::select_file), file_filters(), {}, {}, browse_folder()});
    if (!picked || picked->isEmpty()) {
        return;
    }
    // One file goes straight into the two entries only while the list is empty; with rows listed
    // or several files picked, add_inputs takes over.
    if (picked->size() == 1 && rows_.empty()) {
        take_input(picked->front());
    } else {
        add_inputs(*picked);
    }
}

// The output path is derived from the normalised input and replaces whatever the output entry
// held, including a path picked there earlier.
void App::take_input(const QString& path) {
    const std::string normalised = normalise_path_text(path.toStdString());
    input_entry_->setText(QString::fromStdString(normalised));
    output_entry_->setText(QString::fromStdString(output_path_for(normalised)));
}

void App::choose_output() {
    const QString input_text = input_entry_->text();
    const std::string base =
        input_text.isEmpty() ? std::string("output.xlsx") : input_text.toStdString();
    // The input's extension becomes the dialog's default: Book.xlsm gives .xlsm, and an input
    // without an extension gives .xlsx.
    const std::string extension = path_to_utf8(path_from_utf8(base).extension());
    FileDialogRequest request{
        tq(TextKey::select_output), file_filters(), QString::fromStdString(output_name_for(base)),
        extension.empty() ? QStringLiteral(".xlsx") : QString::fromStdString(extension),
        save_folder()};
    const std::optional<QString> picked = dialogs_.save_file(this, request);
    if (picked && !picked->isEmpty()) {
        output_entry_->setText(*picked);
    }
}

void App::dragEnterEvent(QDragEnterEvent* event) {
    // Qt sends a drop only after the drag was accepted, so what is ignored here never reaches
    // dropEvent.
    if (!list_running_ && !dropped_inputs(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void App::dropEvent(QDropEvent* event) {
    const QStringList paths = dropped_inputs(event->mimeData());
    // Tested again because a run of the list can begin, or a dragged file vanish, between the drag
    // entering and the drop.
    if (list_running_ || paths.isEmpty()) {
        event->ignore();
        return;
    }
    add_inputs(paths);
    event->acceptProposedAction();
}

void App::show_about() {
    dialogs_.show_info(this, tq(TextKey::about), about_message());
}

// The unqualified resource_path is the member below, which brings in places_.resource_dir. The
// returned window deletes itself when closed, so the pointer must not be used after that.
QWidget* App::show_document(DocumentKind kind) {
    const DocumentText document = read_document(resource_path(document_file(lang, kind)));
    if (!document.text) {
        dialogs_.show_error(this, tq(TextKey::error), document.error);
        return nullptr;
    }
    return open_document_window(this, tq(document_title_key(kind)), *document.text);
}

// The travik:: is needed: inside the class the plain name finds this one-argument member, and the
// call with two arguments would not compile.
fs::path App::resource_path(std::string_view file_name) const {
    return travik::resource_path(file_name, places_.resource_dir);
}

}  // namespace travik

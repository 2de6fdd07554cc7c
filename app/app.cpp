#include "app/app.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/validate.h"
#include "shrink/platform.h"
#include "texts/product.h"

namespace travik {

namespace {

constexpr int WRAP_WIDTH = 800;

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString tq(TextKey key) {
    return QString::fromStdString(t(key));
}

const QStringList& file_filters() {
    static const QStringList filters = {QStringLiteral("Excel (*.xlsx *.xlsm *.xltx *.xltm)"),
                                        QStringLiteral("All files (*.*)")};
    return filters;
}

// A width of n characters of the widget's font, as the toolkit measures average text.
int chars_width(const QWidget* widget, int n) {
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * n;
}

void set_entry_chars(QLineEdit* entry, int n) {
    // Room for the frame and the text margins on top of the characters themselves.
    entry->setFixedWidth(chars_width(entry, n) + 16);
}

void set_combo_chars(QComboBox* combo, int n) {
    combo->setMinimumContentsLength(n);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
}

// The one local workbook file being dragged, if that is what the drag holds.
std::optional<QString> dropped_workbook(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) {
        return std::nullopt;
    }
    const QUrl url = data->urls().front();
    if (!url.isLocalFile()) {
        return std::nullopt;
    }
    const QString path = url.toLocalFile();
    if (!QFileInfo(path).isFile() || !is_supported_workbook(path_from_utf8(path.toStdString()))) {
        return std::nullopt;
    }
    return path;
}

// A text view that asks for a given number of lines of height but may shrink below it, so the
// window can still be made as small as its minimum size.
class LinesView : public QPlainTextEdit {
  public:
    LinesView(int lines, QWidget* parent) : QPlainTextEdit(parent), lines_(lines) {}

    QSize sizeHint() const override {
        const int margins = 2 * frameWidth() + contentsMargins().top() +
                            contentsMargins().bottom() +
                            2 * static_cast<int>(document()->documentMargin());
        return {QPlainTextEdit::sizeHint().width(),
                QFontMetrics(font()).lineSpacing() * lines_ + margins};
    }

  private:
    int lines_;
};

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
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(11);
    return font;
}

App::App(Dialogs dialogs, AppPlaces places, QWidget* parent)
    : QWidget(parent), dialogs_(std::move(dialogs)), places_(std::move(places)) {
    lang = Language::zh_CN;
    set_current_language(lang);

    // For the whole program, so the message boxes and dialogs (windows of their own, which do
    // not inherit the main window's font) look like the window.
    QApplication::setFont(ui_font());
    qApp->setStyleSheet(QStringLiteral("QPushButton { padding: 5px 8px; }"));
    setFont(ui_font());

    message_queue = std::make_shared<JobQueue>();

    resize(900, 800);
    setMinimumSize(820, 720);
    setAcceptDrops(true);

    build_ui();
    refresh_text();

    poll_timer_ = new QTimer(this);
    poll_timer_->setObjectName(QStringLiteral("poll_timer"));
    poll_timer_->setSingleShot(true);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll_messages(); });
    poll_timer_->start(100);
}

App::~App() = default;

void App::build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(0);

    // Top bar: heading on the left; About, language label and chooser on the right.
    auto* top_bar = new QHBoxLayout();
    top_bar->setSpacing(0);
    heading_label_ = new QLabel(this);
    heading_label_->setObjectName(QStringLiteral("heading_label"));
    heading_label_->setFont(ui_font(21, true));
    language_combo_ = new QComboBox(this);
    language_combo_->setObjectName(QStringLiteral("language_combo"));
    for (const LanguageLabel& label : LANGUAGE_LABELS) {
        language_combo_->addItem(q(label.label));
    }
    set_combo_chars(language_combo_, 12);
    connect(language_combo_, &QComboBox::textActivated, this, [this] { language_changed(); });
    language_label_ = new QLabel(this);
    language_label_->setObjectName(QStringLiteral("language_label"));
    about_button_ = new QPushButton(this);
    about_button_->setObjectName(QStringLiteral("about_button"));
    connect(about_button_, &QPushButton::clicked, this, [this] { show_about(); });
    top_bar->addWidget(heading_label_);
    top_bar->addStretch(1);
    top_bar->addSpacing(8);
    top_bar->addWidget(about_button_);
    // 8 after the About button plus 8 before the language label.
    top_bar->addSpacing(16);
    top_bar->addWidget(language_label_);
    top_bar->addSpacing(5);
    top_bar->addWidget(language_combo_);
    outer->addLayout(top_bar);

    // File frame. Cells carry 6 of vertical padding each, hence 12 between rows and 6 more at
    // the frame's edges.
    outer->addSpacing(12);
    file_group_ = new QGroupBox(this);
    file_group_->setObjectName(QStringLiteral("file_group"));
    auto* file_grid = new QGridLayout(file_group_);
    file_grid->setContentsMargins(12, 18, 12, 18);
    file_grid->setHorizontalSpacing(8);
    file_grid->setVerticalSpacing(12);
    const auto file_row = [&](int row, QLabel*& label, QLineEdit*& entry, QPushButton*& button,
                              const char* name) {
        label = new QLabel(file_group_);
        label->setObjectName(QStringLiteral("%1_label").arg(QLatin1String(name)));
        entry = new QLineEdit(file_group_);
        entry->setObjectName(QStringLiteral("%1_entry").arg(QLatin1String(name)));
        // Drops go to the window, which treats a dropped workbook like one picked with Browse.
        entry->setAcceptDrops(false);
        button = new QPushButton(file_group_);
        button->setObjectName(QStringLiteral("%1_button").arg(QLatin1String(name)));
        file_grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        file_grid->addWidget(entry, row, 1);
        file_grid->addWidget(button, row, 2);
    };
    file_row(0, input_label_, input_entry_, input_button_, "input");
    file_row(1, output_label_, output_entry_, output_button_, "output");
    file_grid->setColumnStretch(1, 1);
    connect(input_button_, &QPushButton::clicked, this, [this] { choose_input(); });
    connect(output_button_, &QPushButton::clicked, this, [this] { choose_output(); });
    outer->addWidget(file_group_);
    outer->addSpacing(8);

    // Size frame.
    size_group_ = new QGroupBox(this);
    size_group_->setObjectName(QStringLiteral("size_group"));
    auto* size_grid = new QGridLayout(size_group_);
    size_grid->setContentsMargins(12, 18, 12, 12);
    size_grid->setHorizontalSpacing(8);
    size_grid->setVerticalSpacing(12);
    preset_label_ = new QLabel(size_group_);
    preset_label_->setObjectName(QStringLiteral("preset_label"));
    preset_combo_ = new QComboBox(size_group_);
    preset_combo_->setObjectName(QStringLiteral("preset_combo"));
    for (const Preset& preset : PRESETS) {
        preset_combo_->addItem(q(preset.name));
    }
    preset_combo_->setCurrentText(q(DEFAULT_PRESET));
    set_combo_chars(preset_combo_, 22);
    connect(preset_combo_, &QComboBox::textActivated, this, [this] { preset_changed(); });
    width_label_ = new QLabel(size_group_);
    width_label_->setObjectName(QStringLiteral("width_label"));
    width_entry_ = new QLineEdit(QStringLiteral("1600"), size_group_);
    width_entry_->setObjectName(QStringLiteral("width_entry"));
    width_entry_->setAcceptDrops(false);
    height_label_ = new QLabel(size_group_);
    height_label_->setObjectName(QStringLiteral("height_label"));
    // 20 of extra room between the width entry and the height label.
    height_label_->setContentsMargins(20, 0, 0, 0);
    height_entry_ = new QLineEdit(QStringLiteral("1200"), size_group_);
    height_entry_->setObjectName(QStringLiteral("height_entry"));
    height_entry_->setAcceptDrops(false);
    note_label_ = new QLabel(size_group_);
    note_label_->setObjectName(QStringLiteral("note_label"));
    note_label_->setWordWrap(true);
    note_label_->setMaximumWidth(WRAP_WIDTH);
    note_label_->setContentsMargins(0, 2, 0, 0);
    size_grid->addWidget(preset_label_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    size_grid->addWidget(preset_combo_, 0, 1, 1, 3, Qt::AlignLeft | Qt::AlignVCenter);
    size_grid->addWidget(width_label_, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
    size_grid->addWidget(width_entry_, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
    size_grid->addWidget(height_label_, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
    size_grid->addWidget(height_entry_, 1, 3, Qt::AlignLeft | Qt::AlignVCenter);
    // Spans the stretching column too, so it has the frame's width to wrap in (up to 800).
    size_grid->addWidget(note_label_, 2, 0, 1, 5);
    size_grid->setColumnStretch(4, 1);
    outer->addWidget(size_group_);

    // Action bar: Start and Open folder on the left, Privacy and EULA on the right.
    outer->addSpacing(8);
    auto* action_bar = new QHBoxLayout();
    action_bar->setSpacing(0);
    start_button_ = new QPushButton(this);
    start_button_->setObjectName(QStringLiteral("start_button"));
    open_folder_button_ = new QPushButton(this);
    open_folder_button_->setObjectName(QStringLiteral("open_folder_button"));
    open_folder_button_->setEnabled(false);
    eula_button_ = new QPushButton(this);
    eula_button_->setObjectName(QStringLiteral("eula_button"));
    privacy_button_ = new QPushButton(this);
    privacy_button_->setObjectName(QStringLiteral("privacy_button"));
    connect(start_button_, &QPushButton::clicked, this, [this] { start_processing(); });
    connect(open_folder_button_, &QPushButton::clicked, this, [this] { open_output_folder(); });
    connect(eula_button_, &QPushButton::clicked, this,
            [this] { show_document(DocumentKind::eula); });
    connect(privacy_button_, &QPushButton::clicked, this,
            [this] { show_document(DocumentKind::privacy); });
    action_bar->addWidget(start_button_);
    action_bar->addSpacing(10);
    action_bar->addWidget(open_folder_button_);
    action_bar->addStretch(1);
    action_bar->addSpacing(10);
    action_bar->addWidget(privacy_button_);
    action_bar->addSpacing(10);
    action_bar->addWidget(eula_button_);
    outer->addLayout(action_bar);
    outer->addSpacing(8);

    // Progress frame: takes the rest of the window.
    progress_group_ = new QGroupBox(this);
    progress_group_->setObjectName(QStringLiteral("progress_group"));
    auto* progress_box = new QVBoxLayout(progress_group_);
    progress_box->setContentsMargins(12, 12, 12, 12);
    progress_box->setSpacing(0);
    progress_bar_ = new QProgressBar(progress_group_);
    progress_bar_->setObjectName(QStringLiteral("progress_bar"));
    progress_bar_->setTextVisible(false);
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    count_label_ = new QLabel(QStringLiteral("0 / 0"), progress_group_);
    count_label_->setObjectName(QStringLiteral("count_label"));
    size_label_ = new QLabel(QStringLiteral("—"), progress_group_);
    size_label_->setObjectName(QStringLiteral("size_label"));
    status_label_ = new QLabel(progress_group_);
    status_label_->setObjectName(QStringLiteral("status_label"));
    status_label_->setWordWrap(true);
    status_label_->setMaximumWidth(WRAP_WIDTH);
    log_view_ = new LinesView(10, progress_group_);
    log_view_->setObjectName(QStringLiteral("log_view"));
    log_view_->setFont(log_font());
    log_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_view_->setWordWrapMode(QTextOption::WordWrap);
    log_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_view_->setReadOnly(true);
    log_view_->setAcceptDrops(false);
    progress_box->addWidget(progress_bar_);
    progress_box->addSpacing(8);
    progress_box->addWidget(count_label_, 0, Qt::AlignLeft);
    progress_box->addSpacing(3);
    progress_box->addWidget(size_label_, 0, Qt::AlignLeft);
    progress_box->addSpacing(8);
    // No alignment: a wrapping label needs the full row to wrap in (up to 800).
    progress_box->addWidget(status_label_);
    progress_box->addSpacing(8);
    progress_box->addWidget(log_view_, 1);
    outer->addWidget(progress_group_, 1);

    // Group captions are bold; what the groups hold keeps the normal font.
    for (QGroupBox* group : {file_group_, size_group_, progress_group_}) {
        group->setFont(ui_font(11, true));
        for (QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child != log_view_) {
                child->setFont(ui_font());
            }
        }
    }
    // Entry widths are measured in the font they show.
    set_entry_chars(width_entry_, 12);
    set_entry_chars(height_entry_, 12);
}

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
    note_label_->setText(tq(TextKey::local_only));

    start_button_->setText(tq(TextKey::start));
    open_folder_button_->setText(tq(TextKey::open_folder));
    eula_button_->setText(tq(TextKey::eula));
    privacy_button_->setText(tq(TextKey::privacy));

    progress_group_->setTitle(tq(TextKey::progress));

    // A status set by a job keeps its words, in whatever language it was written.
    if (input_entry_->text().isEmpty()) {
        status_label_->setText(tq(TextKey::status_ready));
    }
}

void App::language_changed() {
    const std::optional<Language> chosen =
        language_from_label(language_combo_->currentText().toStdString());
    if (!chosen) {
        return;
    }
    lang = *chosen;
    set_current_language(lang);
    refresh_text();
}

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
    const std::optional<QString> picked = dialogs_.open_file(
        this, FileDialogRequest{tq(TextKey::select_file), file_filters(), {}, {}});
    if (picked && !picked->isEmpty()) {
        take_input(*picked);
    }
}

void App::take_input(const QString& path) {
    const std::string normalised = normalise_path_text(path.toStdString());
    input_entry_->setText(QString::fromStdString(normalised));
    output_entry_->setText(QString::fromStdString(output_path_for(normalised)));
}

void App::choose_output() {
    const QString input_text = input_entry_->text();
    const std::string base =
        input_text.isEmpty() ? std::string("output.xlsx") : input_text.toStdString();
    const std::string extension = path_to_utf8(path_from_utf8(base).extension());
    FileDialogRequest request{
        tq(TextKey::select_output), file_filters(), QString::fromStdString(output_name_for(base)),
        extension.empty() ? QStringLiteral(".xlsx") : QString::fromStdString(extension)};
    const std::optional<QString> picked = dialogs_.save_file(this, request);
    if (picked && !picked->isEmpty()) {
        output_entry_->setText(*picked);
    }
}

void App::dragEnterEvent(QDragEnterEvent* event) {
    if (dropped_workbook(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void App::dropEvent(QDropEvent* event) {
    const std::optional<QString> path = dropped_workbook(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    take_input(*path);
    event->acceptProposedAction();
}

void App::show_about() {
    dialogs_.show_info(this, tq(TextKey::about), about_message());
}

QWidget* App::show_document(DocumentKind kind) {
    const DocumentText document = read_document(resource_path(document_file(lang, kind)));
    if (!document.text) {
        dialogs_.show_error(this, tq(TextKey::error), document.error);
        return nullptr;
    }
    return open_document_window(this, tq(document_title_key(kind)), *document.text);
}

fs::path App::resource_path(std::string_view file_name) const {
    return travik::resource_path(file_name, places_.resource_dir);
}

}  // namespace travik

// The main window's widget tree, one function per part of it, top to bottom.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <vector>

#include "app/app.h"
#include "app/layout_parts.h"
#include "app/qt_text.h"
#include "app/sizing.h"
#include "app/status_line.h"
#include "texts/product.h"

namespace travik {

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

QGroupBox* new_group(QWidget* parent, const char* name) {
    auto* group = new QGroupBox(parent);
    group->setObjectName(QLatin1String(name));
    return group;
}

void set_group_fonts(QGroupBox* group, const QWidget* except) {
    group->setFont(ui_font(11, true));
    for (QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child != except) {
            child->setFont(ui_font());
        }
    }
}

namespace {

constexpr int WRAP_WIDTH = 800;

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

void App::build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(0);
    outer->addLayout(build_top_bar());
    // Cells carry 6 of vertical padding each, hence 12 between rows and 6 more at the frames'
    // edges.
    outer->addSpacing(12);
    outer->addWidget(build_file_frame());
    outer->addSpacing(8);
    outer->addWidget(build_size_frame());
    outer->addSpacing(8);
    outer->addLayout(build_action_bar());
    outer->addSpacing(8);
    // The progress frame takes the rest of the window.
    outer->addWidget(build_progress_frame(), 1);
    set_up_keyboard();
}

void App::set_tab_chain() {
    // Tab follows the window as it is read: left to right, top to bottom. While the entries are
    // shown, the list's controls that stay visible come after the log view.
    const bool list = book_list_ != nullptr && book_list_->isVisibleTo(this);
    std::vector<QWidget*> order = {about_button_, language_combo_};
    if (list) {
        order.insert(order.end(),
                     {book_list_, input_button_, add_folder_button_, remove_button_, results_combo_,
                      results_folder_entry_, results_folder_button_, sub_folders_check_});
    } else {
        order.insert(order.end(), {input_entry_, input_button_, output_entry_, output_button_});
    }
    order.insert(order.end(), {preset_combo_, palette_check_, width_entry_, height_entry_,
                               sizing_combo_, ppi_combo_, fit_check_, fit_combo_,
                               start_button_});
    if (list) {
        order.push_back(stop_button_);
    }
    order.insert(order.end(), {open_folder_button_, privacy_button_, eula_button_, log_view_});
    if (!list) {
        order.insert(order.end(), {add_folder_button_, sub_folders_check_, stop_button_});
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
}

void App::set_up_keyboard() {
    // A label names its entry to screen readers and gives it the focus.
    language_label_->setBuddy(language_combo_);
    input_label_->setBuddy(input_entry_);
    output_label_->setBuddy(output_entry_);
    preset_label_->setBuddy(preset_combo_);
    sizing_label_->setBuddy(sizing_combo_);
    width_label_->setBuddy(width_entry_);
    height_label_->setBuddy(height_entry_);

    set_tab_chain();
    // Tab leaves the log view rather than being typed into it.
    log_view_->setTabChangesFocus(true);

    // Enter presses the focused button; anywhere else (an entry passes it on) it presses Start,
    // the window's default button (keyPressEvent).
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(true);
    }
    start_button_->setDefault(true);
    // The input is where a user begins: the first Enter must not open the About box.
    input_entry_->setFocus(Qt::OtherFocusReason);
}

QLayout* App::build_top_bar() {
    // Heading on the left; About, language label and chooser on the right.
    auto* bar = new QHBoxLayout();
    bar->setSpacing(0);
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
    bar->addWidget(heading_label_);
    bar->addStretch(1);
    bar->addSpacing(8);
    bar->addWidget(about_button_);
    // 8 after the About button plus 8 before the language label.
    bar->addSpacing(16);
    bar->addWidget(language_label_);
    bar->addSpacing(5);
    bar->addWidget(language_combo_);
    return bar;
}

QWidget* App::build_size_frame() {
    size_group_ = new_group(this, "size_group");
    auto* grid = new QGridLayout(size_group_);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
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
    const auto size_entry = [this](const char* name, const char* start_value) {
        auto* entry = new QLineEdit(QLatin1String(start_value), size_group_);
        entry->setObjectName(QLatin1String(name));
        entry->setAcceptDrops(false);
        return entry;
    };
    width_label_ = new QLabel(size_group_);
    width_label_->setObjectName(QStringLiteral("width_label"));
    width_entry_ = size_entry("width_entry", "1600");
    height_label_ = new QLabel(size_group_);
    height_label_->setObjectName(QStringLiteral("height_label"));
    // 20 of extra room between the width entry and the height label.
    height_label_->setContentsMargins(20, 0, 0, 0);
    height_entry_ = size_entry("height_entry", "1200");
    sizing_label_ = new QLabel(size_group_);
    sizing_label_->setObjectName(QStringLiteral("sizing_label"));
    sizing_combo_ = new QComboBox(size_group_);
    sizing_combo_->setObjectName(QStringLiteral("sizing_combo"));
    ppi_combo_ = new QComboBox(size_group_);
    ppi_combo_->setObjectName(QStringLiteral("ppi_combo"));
    // Off at start: the default output keeps every PNG lossless.
    palette_check_ = new QCheckBox(size_group_);
    palette_check_->setObjectName(QStringLiteral("palette_check"));
    note_label_ = new QLabel(size_group_);
    note_label_->setObjectName(QStringLiteral("note_label"));
    note_label_->setWordWrap(true);
    note_label_->setMaximumWidth(WRAP_WIDTH);
    note_label_->setContentsMargins(0, 2, 0, 0);
    grid->addWidget(preset_label_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(width_label_, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(width_entry_, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(height_label_, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(height_entry_, 1, 3, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(sizing_label_, 2, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addLayout(build_sizing_row(), 2, 1, 1, 4);
    // Beside the preset, in the room its row leaves, so that the sizing choices take no room
    // from the log.
    auto* preset_row = new QHBoxLayout();
    preset_row->setContentsMargins(0, 0, 0, 0);
    preset_row->setSpacing(20);
    preset_row->addWidget(preset_combo_);
    preset_row->addWidget(palette_check_);
    preset_row->addStretch(1);
    grid->addLayout(preset_row, 0, 1, 1, 4);
    grid->addWidget(note_label_, 3, 0, 1, 5);
    grid->setColumnStretch(4, 1);
    set_group_fonts(size_group_);
    // Entry widths are measured in the font they show.
    set_entry_chars(width_entry_, 12);
    set_entry_chars(height_entry_, 12);
    // As wide as their texts, so that "Fit under" shares their row at the least window width.
    sizing_combo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ppi_combo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return size_group_;
}

QLayout* App::build_sizing_row() {
    // The box (as always) or as shown; the resolution only counts for the second, so it is
    // enabled only then. Texts come with refresh_sizing_text.
    sizing_combo_->addItems({QString(), QString()});
    connect(sizing_combo_, &QComboBox::activated, this, [this] { sizing_changed(); });
    for (std::size_t i = 0; i < SIZING_PPI.size(); ++i) {
        ppi_combo_->addItem(QString());
    }
    ppi_combo_->setCurrentIndex(static_cast<int>(SIZING_DEFAULT_PPI_INDEX));
    ppi_combo_->setEnabled(false);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(8, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(sizing_combo_);
    row->addWidget(ppi_combo_);
    row->addSpacing(8);
    build_fit_controls(row);
    row->addStretch(1);
    return row;
}

QLayout* App::build_action_bar() {
    // Start and Open folder on the left, Privacy and EULA on the right.
    auto* bar = new QHBoxLayout();
    action_bar_ = bar;
    bar->setSpacing(0);
    start_button_ = new QPushButton(this);
    start_button_->setObjectName(QStringLiteral("start_button"));
    stop_button_ = new QPushButton(this);
    stop_button_->setObjectName(QStringLiteral("stop_button"));
    stop_button_->setEnabled(false);
    open_folder_button_ = new QPushButton(this);
    open_folder_button_->setObjectName(QStringLiteral("open_folder_button"));
    open_folder_button_->setEnabled(false);
    eula_button_ = new QPushButton(this);
    eula_button_->setObjectName(QStringLiteral("eula_button"));
    privacy_button_ = new QPushButton(this);
    privacy_button_->setObjectName(QStringLiteral("privacy_button"));
    connect(start_button_, &QPushButton::clicked, this, [this] { start_processing(); });
    connect(stop_button_, &QPushButton::clicked, this, [this] { stop_processing(); });
    connect(open_folder_button_, &QPushButton::clicked, this, [this] { open_output_folder(); });
    connect(eula_button_, &QPushButton::clicked, this,
            [this] { show_document(DocumentKind::eula); });
    connect(privacy_button_, &QPushButton::clicked, this,
            [this] { show_document(DocumentKind::privacy); });
    bar->addWidget(start_button_);
    bar->addSpacing(10);
    bar->addWidget(stop_button_);
    bar->addSpacing(10);
    bar->addWidget(open_folder_button_);
    // Room here, or the status line while the list shows (place_progress_lines).
    bar->addStretch(1);
    bar->addSpacing(10);
    bar->addWidget(privacy_button_);
    bar->addSpacing(10);
    bar->addWidget(eula_button_);
    return bar;
}

QWidget* App::build_progress_frame() {
    progress_group_ = new_group(this, "progress_group");
    auto* box = new QVBoxLayout(progress_group_);
    box->setContentsMargins(12, 12, 12, 12);
    box->setSpacing(0);
    progress_bar_ = new QProgressBar(progress_group_);
    progress_bar_->setObjectName(QStringLiteral("progress_bar"));
    progress_bar_->setTextVisible(false);
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    count_label_ = new QLabel(QStringLiteral("0 / 0"), progress_group_);
    count_label_->setObjectName(QStringLiteral("count_label"));
    size_label_ = new QLabel(QStringLiteral("—"), progress_group_);
    size_label_->setObjectName(QStringLiteral("size_label"));
    status_label_ = new StatusLine(progress_group_);
    status_label_->setObjectName(QStringLiteral("status_label"));
    status_label_->setMaximumWidth(WRAP_WIDTH);
    log_view_ = new LinesView(10, progress_group_);
    log_view_->setObjectName(QStringLiteral("log_view"));
    log_view_->setFont(log_font());
    log_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_view_->setWordWrapMode(QTextOption::WordWrap);
    log_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_view_->setReadOnly(true);
    log_view_->setAcceptDrops(false);
    progress_box_ = box;
    place_progress_lines(false);
    set_group_fonts(progress_group_, log_view_);
    return progress_group_;
}

}  // namespace travik

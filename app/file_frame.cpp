// The file frame: the input and output entries for one workbook, or the list of workbooks and
// the choice of where their results go.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "app/app.h"
#include "app/layout_parts.h"

namespace travik {

namespace {

// A list that asks for a few rows of height, so the log below keeps its lines.
class RowsList : public QTreeWidget {
  public:
    RowsList(int rows, QWidget* parent) : QTreeWidget(parent), rows_(rows) {}

    QSize sizeHint() const override { return {QTreeWidget::sizeHint().width(), height_of(rows_)}; }
    // Two rows at least, however small the window.
    QSize minimumSizeHint() const override { return {0, height_of(2)}; }

    std::function<void()> on_delete_key;

    int height_of(int rows) const {
        // The rows' own height once there are some; a guess from the font before.
        const int shown = sizeHintForRow(0);
        const int row = shown > 0 ? shown : QFontMetrics(font()).height() + 4;
        return header()->sizeHint().height() + 2 * frameWidth() + row * rows;
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Delete) && on_delete_key) {
            on_delete_key();
            return;
        }
        QTreeWidget::keyPressEvent(event);
    }

  private:
    int rows_;
};

template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

}  // namespace

QWidget* App::build_file_frame() {
    file_group_ = new_group(this, "file_group");
    auto* grid = new QGridLayout(file_group_);
    // Frames stay tight so that the log keeps ten lines at the default size.
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(12);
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
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(entry, row, 1);
        grid->addWidget(button, row, 2, Qt::AlignTop);
    };
    file_row(0, input_label_, input_entry_, input_button_, "input");
    file_row(1, output_label_, output_entry_, output_button_, "output");
    // Beside Browse and below it, so the window of one workbook gains no row.
    add_folder_button_ = named(new QPushButton(file_group_), "add_folder_button");
    sub_folders_check_ = named(new QCheckBox(file_group_), "sub_folders_check");
    grid->addWidget(add_folder_button_, 0, 3, Qt::AlignTop);
    grid->addWidget(sub_folders_check_, 1, 3, Qt::AlignLeft | Qt::AlignVCenter);
    grid->setColumnStretch(1, 1);
    file_grid_ = grid;
    connect(input_button_, &QPushButton::clicked, this, [this] { choose_input(); });
    connect(output_button_, &QPushButton::clicked, this, [this] { choose_output(); });
    connect(add_folder_button_, &QPushButton::clicked, this, [this] { add_folder(); });
    set_group_fonts(file_group_);
    return file_group_;
}

void App::build_list_widgets() {
    // Made when the list first shows, so that the window of one workbook holds only its own.
    if (book_list_ != nullptr) {
        return;
    }
    book_list_ = named(new RowsList(4, file_group_), "book_list");
    book_list_->setColumnCount(5);
    book_list_->setRootIsDecorated(false);
    book_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    book_list_->setAcceptDrops(false);
    book_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    book_list_->setTextElideMode(Qt::ElideMiddle);
    // Its rows' height and no more: the rest of a taller window goes to the log.
    book_list_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    remove_button_ = named(new QPushButton(file_group_), "remove_button");
    results_box_ = named(new QWidget(file_group_), "results_box");
    auto* results = new QHBoxLayout(results_box_);
    results->setContentsMargins(0, 0, 0, 0);
    results->setSpacing(8);
    results_combo_ = named(new QComboBox(results_box_), "results_combo");
    results_combo_->addItems({QString(), QString(), QString()});
    set_combo_chars(results_combo_, 24);
    results_folder_entry_ = named(new QLineEdit(results_box_), "results_folder_entry");
    results_folder_entry_->setAcceptDrops(false);
    results->addWidget(results_combo_);
    results->addWidget(results_folder_entry_, 1);
    results_folder_button_ = named(new QPushButton(file_group_), "results_folder_button");
    const auto place_chosen = [this] {
        const bool folder = results_combo_->currentIndex() == 1;
        results_folder_entry_->setEnabled(folder);
        results_folder_button_->setEnabled(folder);
    };
    place_chosen();
    connect(results_combo_, &QComboBox::currentIndexChanged, this, place_chosen);
    connect(remove_button_, &QPushButton::clicked, this, [this] { remove_selected_books(); });
    // The Delete key in the list does what Remove does.
    static_cast<RowsList*>(book_list_)->on_delete_key = [this] {
        if (remove_button_->isEnabled()) {
            remove_selected_books();
        }
    };
    connect(results_folder_button_, &QPushButton::clicked, this,
            [this] { choose_results_folder(); });
    connect(book_list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        remove_button_->setEnabled(!list_running_ && !book_list_->selectedItems().isEmpty());
    });
    remove_button_->setEnabled(false);
    // The list and the results choice share the cells of the entries they replace; the list
    // also takes Browse's column, whose buttons stand beside it one above the other.
    file_grid_->addWidget(book_list_, 0, 1, 1, 2);
    list_buttons_ = new QVBoxLayout();
    list_buttons_->setSpacing(6);
    file_grid_->addLayout(list_buttons_, 0, 3);
    file_grid_->addWidget(results_box_, 1, 1);
    file_grid_->addWidget(results_folder_button_, 1, 2, Qt::AlignTop);
    for (QWidget* widget : std::initializer_list<QWidget*>{book_list_, remove_button_, results_box_,
                                                           results_folder_button_}) {
        widget->setFont(ui_font());
    }
    results_folder_entry_->setFont(ui_font());
    results_combo_->setFont(ui_font());
    // Windows gives headers a font of their own, which the list's does not replace; the column
    // widths are measured in the font the headings are drawn in.
    book_list_->header()->setFont(ui_font());
}

void App::place_input_buttons(bool list) {
    // Taken out of wherever they are, then put where the mode shown wants them.
    file_grid_->removeWidget(input_button_);
    file_grid_->removeWidget(add_folder_button_);
    if (list_buttons_ != nullptr) {
        // Deleting a layout's item leaves its widget alone.
        while (QLayoutItem* item = list_buttons_->takeAt(0)) {
            delete item;
        }
    }
    if (list) {
        list_buttons_->addWidget(input_button_);
        list_buttons_->addWidget(add_folder_button_);
        list_buttons_->addWidget(remove_button_);
        list_buttons_->addStretch(1);
        return;
    }
    file_grid_->addWidget(input_button_, 0, 2, Qt::AlignTop);
    file_grid_->addWidget(add_folder_button_, 0, 3, Qt::AlignTop);
}

}  // namespace travik

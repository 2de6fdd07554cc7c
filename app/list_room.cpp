// Where the progress lines stand. With one workbook: the bar, the counter and size line, the
// status line and the log, one below the other. With a list, which needs the height of its rows,
// the counter and size line stand beside the bar and the status line, on one line, between the
// buttons of the action bar, so that the log keeps its ten lines at the default window size
// whatever the style's and the fonts' sizes.
#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/app.h"
#include "app/layout_parts.h"
#include "app/status_line.h"

namespace travik {

namespace {

// Takes every item out of layout, deleting the items and the layouts among them but not their
// widgets, which the next arrangement places again.
void empty_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* inner = item->layout()) {
            empty_layout(inner);
        }
        delete item;
    }
}

}  // namespace

void App::place_progress_lines(bool list) {
    empty_layout(progress_box_);
    const auto counter_and_size = [this](QBoxLayout* row) {
        row->addWidget(count_label_, 0, Qt::AlignLeft);
        row->addSpacing(24);
        row->addWidget(size_label_, 0, Qt::AlignLeft);
    };
    // Beside the list the bar is as tall as the lines beside it, and gives way to them when
    // they are long: a style may ask for a wide bar, which would cut the totals short.
    progress_bar_->setMinimumWidth(list ? chars_width(progress_bar_, 8) : 0);
    progress_bar_->setMaximumHeight(list ? count_label_->sizeHint().height() : QWIDGETSIZE_MAX);
    // Between the buttons the status line keeps to their height.
    status_label_->set_one_line(list);
    if (list) {
        auto* row = new QHBoxLayout();
        row->setSpacing(0);
        row->addWidget(progress_bar_, 1);
        row->addSpacing(24);
        counter_and_size(row);
        progress_box_->addLayout(row);
        progress_box_->addSpacing(6);
    } else {
        progress_box_->addWidget(progress_bar_);
        progress_box_->addSpacing(8);
        auto* row = new QHBoxLayout();
        row->setSpacing(0);
        counter_and_size(row);
        row->addStretch(1);
        progress_box_->addLayout(row);
        progress_box_->addSpacing(8);
        // No alignment: a wrapping label needs the full row to wrap in.
        progress_box_->addWidget(status_label_);
        progress_box_->addSpacing(8);
    }
    progress_box_->addWidget(log_view_, 1);
    // The status line, or room, between Open folder and the document buttons.
    const int middle = action_bar_->indexOf(open_folder_button_) + 1;
    QLayoutItem* item = action_bar_->takeAt(middle);
    delete item;
    if (list) {
        // Open folder is 12 to the left; Privacy has its own 10 of room to the right.
        status_label_->setContentsMargins(12, 0, 0, 0);
        action_bar_->insertWidget(middle, status_label_, 1);
    } else {
        status_label_->setContentsMargins(0, 0, 0, 0);
        action_bar_->insertStretch(middle, 1);
    }
    // The frame around the list keeps to the list's own height: a style whose rows and header
    // are taller (Windows's) leaves no more room than that.
    const int edge = list ? 4 : 12;
    file_grid_->setContentsMargins(12, edge, 12, edge);
    file_grid_->setVerticalSpacing(list ? 4 : 12);
}

}  // namespace travik

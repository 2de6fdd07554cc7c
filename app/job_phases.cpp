// The phases of a running job, read from the messages it posts anyway: a busy bar and a status
// line of their own while the workbook is checked and while the output is packed.
#include <algorithm>
#include <climits>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/app.h"
#include "app/qt_text.h"
#include "app/status_line.h"

namespace travik {

void App::enter_phase(JobPhase phase) {
    phase_ = phase;
    // A range of nothing is the toolkit's busy bar.
    const auto busy = [this](TextKey status) {
        progress_bar_->setRange(0, 0);
        status_label_->setText(tq(status));
    };
    const auto determinate = [this] {
        progress_bar_->setRange(0, phase_total_);
        progress_bar_->setValue(phase_index_);
    };
    switch (phase) {
        case JobPhase::checking:
            phase_total_ = std::max(progress_bar_->maximum(), 1);
            phase_index_ = 0;
            busy(TextKey::phase_checking);
            break;
        case JobPhase::pictures:
            determinate();
            status_label_->setText(tq(TextKey::processing));
            break;
        case JobPhase::packing:
            busy(TextKey::phase_packing);
            break;
        case JobPhase::idle:
            determinate();
            break;
    }
}

void App::follow_phase(const JobMessage& message) {
    if (phase_ == JobPhase::idle) {
        return;
    }
    if (message.kind == "total") {
        phase_total_ = static_cast<int>(std::clamp<std::size_t>(message.count, 1, INT_MAX));
        phase_index_ = 0;
        enter_phase(JobPhase::pictures);
    } else if (message.kind == "progress") {
        phase_index_ = static_cast<int>(std::min<std::size_t>(message.index, INT_MAX));
        if (message.index >= message.count) {
            enter_phase(JobPhase::packing);
        }
    } else if (message.kind == "done" || message.kind == "error") {
        // The bar shows what was reached, and the focus goes back where Start left it (a
        // disabled button hands the focus on, here to Privacy).
        if (message.kind == "done") {
            phase_index_ = phase_total_;
        }
        enter_phase(JobPhase::idle);
        if (start_had_focus_) {
            start_button_->setEnabled(true);
            start_button_->setFocus(Qt::OtherFocusReason);
        }
    }
}

}  // namespace travik

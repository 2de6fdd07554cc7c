#include "app/fit_target.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLabel>

#include "app/app.h"
#include "app/qt_text.h"
#include "app/status_line.h"
#include "shrink/job/job_args.h"
#include "shrink/target/target.h"

namespace travik {

void App::build_fit_controls(QHBoxLayout* row) {
    fit_check_ = new QCheckBox(size_group_);
    fit_check_->setObjectName(QStringLiteral("fit_check"));
    // Editable: the list names each size for e-mail, the entry shows the size itself and takes
    // one typed in.
    fit_combo_ = new QComboBox(size_group_);
    fit_combo_->setObjectName(QStringLiteral("fit_combo"));
    fit_combo_->setEditable(true);
    fit_combo_->setInsertPolicy(QComboBox::NoInsert);
    fit_combo_->lineEdit()->setAcceptDrops(false);
    for (std::size_t i = 0; i <= FIT_CHOICES.size(); ++i) {
        fit_combo_->addItem(QString());
    }
    fit_combo_->setCurrentIndex(0);
    fit_combo_->setEditText(QLatin1String(FIT_CHOICES[0].size));
    fit_combo_->setMinimumContentsLength(7);
    fit_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    fit_combo_->setEnabled(false);
    connect(fit_check_, &QCheckBox::toggled, this, [this] { fit_changed(); });
    connect(fit_combo_, &QComboBox::activated, this, [this](int index) { fit_chosen(index); });
    row->addWidget(fit_check_);
    row->addWidget(fit_combo_);
}

void App::fit_changed() {
    fit_check_->setEnabled(true);
    fit_combo_->setEnabled(fit_check_->isChecked());
}

void App::fit_chosen(int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < FIT_CHOICES.size()) {
        fit_combo_->setEditText(QLatin1String(FIT_CHOICES[static_cast<std::size_t>(index)].size));
    } else {
        // The custom entry: the user types the size.
        fit_combo_->clearEditText();
        fit_combo_->lineEdit()->setFocus();
    }
}

std::optional<std::uint64_t> App::chosen_target() const {
    if (!fit_check_->isChecked()) {
        return std::uint64_t{0};
    }
    return parse_target_size(trim_white_space(fit_combo_->currentText().toStdString()));
}

void App::refresh_fit_text() {
    fit_check_->setText(tq(TextKey::fit_under));
    // Setting an item's text in an editable chooser may replace what the entry shows.
    const QString shown = fit_combo_->currentText();
    for (std::size_t i = 0; i < FIT_CHOICES.size(); ++i) {
        fit_combo_->setItemText(static_cast<int>(i), tq(FIT_CHOICES[i].label));
    }
    fit_combo_->setItemText(static_cast<int>(FIT_CHOICES.size()), tq(TextKey::fit_custom));
    fit_combo_->setEditText(shown);
    fit_combo_->setAccessibleName(tq(TextKey::fit_under));
    fit_combo_->lineEdit()->setAccessibleName(tq(TextKey::fit_custom));
    // The chooser shows only the size; its list names each one in full.
    QAbstractItemView* list = fit_combo_->view();
    list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() + 8);
}

void App::lock_fit_controls(bool preparing) {
    fit_check_->setEnabled(false);
    fit_combo_->setEnabled(false);
    if (preparing) {
        // The busy bar of the checking phase stays until "total": the trial passes come first.
        status_label_->setText(tq(TextKey::fit_preparing));
    }
}

}  // namespace travik

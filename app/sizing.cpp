/*
 * Turns the two sizing choosers into one number, the pixels per inch, where 0 means the box alone.
 * Positions link the choosers to the code: entry i of the resolution chooser must stand for
 * SIZING_PPI[i].
 */
#include "app/sizing.h"

#include <QComboBox>
#include <QLabel>

#include "app/app.h"
#include "app/qt_text.h"

namespace travik {

void App::sizing_changed() {
    sizing_combo_->setEnabled(true);
    ppi_combo_->setEnabled(sizing_combo_->currentIndex() == SIZING_SHOWN);
}

unsigned App::chosen_ppi() const {
    if (sizing_combo_->currentIndex() != SIZING_SHOWN) {
        return 0;
    }
    const int index = ppi_combo_->currentIndex();
    // With nothing selected the index is -1, caught before the cast could make it huge; the result
    // is then 220.
    if (index < 0 || static_cast<std::size_t>(index) >= SIZING_PPI.size()) {
        return SIZING_PPI[SIZING_DEFAULT_PPI_INDEX].ppi;
    }
    return SIZING_PPI[static_cast<std::size_t>(index)].ppi;
}

void App::refresh_sizing_text() {
    sizing_label_->setText(tq(TextKey::size_by));
    sizing_combo_->setItemText(SIZING_BOX, tq(TextKey::size_by_box));
    sizing_combo_->setItemText(SIZING_SHOWN, tq(TextKey::size_by_shown));
    for (std::size_t i = 0; i < SIZING_PPI.size(); ++i) {
        ppi_combo_->setItemText(static_cast<int>(i), tq(SIZING_PPI[i].label));
    }
    sizing_combo_->setAccessibleName(tq(TextKey::size_by));
    ppi_combo_->setAccessibleName(tq(TextKey::size_by_shown));
}

}  // namespace travik

// Enter as in a dialog: Start is the default button wherever the focus is not on another one.
#include <QKeyEvent>
#include <QPushButton>

#include "app/app.h"

namespace travik {

void App::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The keypad's Enter comes with the keypad modifier.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // A disabled Start (a job runs) ignores the click.
        start_button_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace travik

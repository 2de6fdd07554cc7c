/*
 * Switches a label between QLabel's wrapped layout and a single elided line. One flag decides it
 * for the size functions, the tooltip and the painting alike, so the height asked of the layout
 * matches what is drawn. The label keeps its full text; only the painted copy is shortened.
 */
#include "app/status_line.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace travik {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
}

void StatusLine::set_one_line(bool one_line) {
    if (one_line_ == one_line) {
        return;
    }
    one_line_ = one_line;
    // The size hints depend on the flag, so the layout has to ask for them again; a repaint alone
    // would keep the old room.
    updateGeometry();
    update();
}

bool StatusLine::hasHeightForWidth() const {
    return !one_line_ && QLabel::hasHeightForWidth();
}

int StatusLine::heightForWidth(int width) const {
    return one_line_ ? one_line_height() : QLabel::heightForWidth(width);
}

QSize StatusLine::sizeHint() const {
    const QSize wrapped = QLabel::sizeHint();
    return one_line_ ? QSize(wrapped.width(), one_line_height()) : wrapped;
}

QSize StatusLine::minimumSizeHint() const {
    // However long the text, the line may be as narrow as its room; the rest is elided.
    return one_line_ ? QSize(QFontMetrics(font()).averageCharWidth() * 4, one_line_height())
                     : QLabel::minimumSizeHint();
}

int StatusLine::one_line_height() const {
    const QMargins margins = contentsMargins();
    // The text is drawn inside the margins, so they are added: a font height of 16 with margins of
    // 2 and 2 asks for 20.
    return QFontMetrics(font()).height() + margins.top() + margins.bottom();
}

bool StatusLine::cut_short() const {
    // Measured against the width paintEvent elides to, so the tooltip appears when words are
    // missing.
    return one_line_ && QFontMetrics(font()).horizontalAdvance(text()) > contentsRect().width();
}

bool StatusLine::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && cut_short()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
}

void StatusLine::paintEvent(QPaintEvent* event) {
    if (!one_line_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect room = contentsRect();
    const QString shown = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                          shown, foregroundRole());
}

}  // namespace travik

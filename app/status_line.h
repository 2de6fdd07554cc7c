// The status line: a label that wraps, or, beside the action bar's buttons, keeps to one line
// and ends what does not fit with an ellipsis, the whole text in its tooltip.
#pragma once

#include <QLabel>

namespace travik {

class StatusLine : public QLabel {
  public:
    explicit StatusLine(QWidget* parent);

    // One line (beside buttons, whose height it must not exceed) or wrapped lines.
    void set_one_line(bool one_line);

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int one_line_height() const;
    bool cut_short() const;

    bool one_line_ = false;
};

}  // namespace travik

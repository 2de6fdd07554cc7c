// Small helpers that the parts of the widget tree share.
#pragma once

class QComboBox;
class QGroupBox;
class QLineEdit;
class QWidget;

namespace travik {

// A width of n characters of the widget's font, as the toolkit measures average text.
int chars_width(const QWidget* widget, int n);
void set_entry_chars(QLineEdit* entry, int n);
void set_combo_chars(QComboBox* combo, int n);
QGroupBox* new_group(QWidget* parent, const char* name);
// Group captions are bold; what the group holds keeps the normal font, apart from except.
void set_group_fonts(QGroupBox* group, const QWidget* except = nullptr);

}  // namespace travik

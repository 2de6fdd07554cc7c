// Every modal box, file dialog and file-manager call of the window goes through this seam, so
// that tests can answer them without a person.
#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace travik {

struct FileDialogRequest {
    QString title;
    QStringList filters;     // "Excel (*.xlsx *.xlsm *.xltx *.xltm)", "All files (*.*)"
    QString initial_name;    // save dialog only: the proposed file name, no folder
    QString default_suffix;  // save dialog only: the extension added to a bare name, with its dot
    QString folder;          // where the dialog opens; empty: wherever the toolkit opens it
};

struct Dialogs {
    // A yes/no question; true for yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& question)> ask_yes_no;
    std::function<void(QWidget* parent, const QString& title, const QString& message)> show_info;
    std::function<void(QWidget* parent, const QString& title, const QString& message)> show_warning;
    std::function<void(QWidget* parent, const QString& title, const QString& message)> show_error;
    // The chosen path, or nothing when the user cancelled.
    std::function<std::optional<QString>(QWidget* parent, const FileDialogRequest& request)>
        open_file;
    std::function<std::optional<QString>(QWidget* parent, const FileDialogRequest& request)>
        save_file;
    // Shows a folder in the system's file manager; false when no file manager could show it.
    std::function<bool(const QString& folder)> open_folder;
};

// The seam filled with Qt's standard dialogs (the system's own file dialogs on Windows, Qt's
// elsewhere). It also keeps Qt from saving the file dialog's history.
Dialogs qt_dialogs();

// Qt's settings (the file dialog's history) go nowhere instead of the user's configuration.
void keep_qt_settings_unsaved();

// The least width of a message box, so that the window manager shows its whole title.
int minimum_box_width(const QString& title);

}  // namespace travik

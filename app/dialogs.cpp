#include "app/dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSettings>
#include <QSpacerItem>
#include <QUrl>

#include <functional>
#include <memory>

#include "shrink/platform.h"

namespace travik {

namespace {

// Room the window manager takes from a title bar besides the title: the window's icon and its
// close, maximise and minimise buttons.
constexpr int TITLE_BAR_EXTRA = 150;

QMessageBox::StandardButton run_message_box(QWidget* parent, QMessageBox::Icon icon,
                                            const QString& title, const QString& message,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, message, buttons, parent);
    box.setDefaultButton(default_button);
    // A message box is only as wide as its message, so a longer title would be cut off by the
    // window manager; a spacer across the box's grid keeps the title's width as its least.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int title_width = minimum_box_width(title);
        grid->addItem(new QSpacerItem(title_width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
    return box.standardButton(box.clickedButton());
}

// Before the proposed name is selected, which is then taken as a name in that folder.
void open_in_folder(QFileDialog& dialog, const FileDialogRequest& request) {
    if (!request.folder.isEmpty()) {
        dialog.setDirectory(request.folder);
    }
}

// Runs Qt's own file dialog, set up by set_up, and returns the chosen file. Qt's rather than the
// system's, everywhere: it speaks the window's language, and the system's records the chosen file
// among the user's recent files (on Windows in the registry).
std::optional<QString> run_file_dialog(QWidget* parent, const QString& title,
                                       const std::function<void(QFileDialog&)>& set_up) {
    std::unique_ptr<QFileDialog> dialog;
    {
        // The dialog reads its last state when it is made and saves it when it goes; on Windows
        // that is the registry, which no Qt setting can send elsewhere.
        const UserRegistryHidden hidden;
        dialog = std::make_unique<QFileDialog>(parent, title);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
    }
    set_up(*dialog);
    std::optional<QString> chosen;
    if (dialog->exec() == QDialog::Accepted) {
        const QStringList selected = dialog->selectedFiles();
        if (!selected.isEmpty() && !selected.front().isEmpty()) {
            chosen = selected.front();
        }
    }
    {
        const UserRegistryHidden hidden;
        dialog.reset();
    }
    return chosen;
}

}  // namespace

int minimum_box_width(const QString& title) {
    return QFontMetrics(QApplication::font()).horizontalAdvance(title) + TITLE_BAR_EXTRA;
}

void keep_qt_settings_unsaved() {
#ifndef _WIN32
    // Qt's file dialog saves the folders it visited into QtProject.conf in the user's
    // configuration folder when it closes, and that cannot be turned off. The program keeps no
    // settings, so Qt's settings are sent to a folder that can never be created (below a device
    // file): the dialog then reads nothing and its writes fail without a word. On Windows they
    // live in the registry, which run_file_dialog hides from the dialog instead.
    const QString nowhere = QStringLiteral("/dev/null/travik-keeps-no-settings");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
#endif
}

Dialogs qt_dialogs() {
    keep_qt_settings_unsaved();
    Dialogs dialogs;
    dialogs.ask_yes_no = [](QWidget* parent, const QString& title, const QString& question) {
        return run_message_box(parent, QMessageBox::Question, title, question,
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
    };
    dialogs.show_info = [](QWidget* parent, const QString& title, const QString& message) {
        run_message_box(parent, QMessageBox::Information, title, message, QMessageBox::Ok,
                        QMessageBox::Ok);
    };
    dialogs.show_warning = [](QWidget* parent, const QString& title, const QString& message) {
        run_message_box(parent, QMessageBox::Warning, title, message, QMessageBox::Ok,
                        QMessageBox::Ok);
    };
    dialogs.show_error = [](QWidget* parent, const QString& title, const QString& message) {
        run_message_box(parent, QMessageBox::Critical, title, message, QMessageBox::Ok,
                        QMessageBox::Ok);
    };
    dialogs.open_file = [](QWidget* parent, const FileDialogRequest& request) {
        return run_file_dialog(parent, request.title, [&request](QFileDialog& dialog) {
            dialog.setAcceptMode(QFileDialog::AcceptOpen);
            dialog.setFileMode(QFileDialog::ExistingFile);
            dialog.setNameFilters(request.filters);
            open_in_folder(dialog, request);
        });
    };
    dialogs.save_file = [](QWidget* parent, const FileDialogRequest& request) {
        return run_file_dialog(parent, request.title, [&request](QFileDialog& dialog) {
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.setNameFilters(request.filters);
            // Qt wants the suffix without its dot.
            QString suffix = request.default_suffix;
            if (suffix.startsWith(u'.')) {
                suffix.remove(0, 1);
            }
            dialog.setDefaultSuffix(suffix);
            open_in_folder(dialog, request);
            dialog.selectFile(request.initial_name);
        });
    };
    dialogs.open_folder = [](const QString& folder) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    };
    return dialogs;
}

}  // namespace travik

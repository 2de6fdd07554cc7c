#include "app/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace travik {

namespace {

std::optional<QString> run_file_dialog(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) {
        return std::nullopt;
    }
    return chosen.front();
}

}  // namespace

Dialogs qt_dialogs() {
    Dialogs dialogs;
    dialogs.ask_yes_no = [](QWidget* parent, const QString& title, const QString& question) {
        return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    dialogs.show_info = [](QWidget* parent, const QString& title, const QString& message) {
        QMessageBox::information(parent, title, message);
    };
    dialogs.show_warning = [](QWidget* parent, const QString& title, const QString& message) {
        QMessageBox::warning(parent, title, message);
    };
    dialogs.show_error = [](QWidget* parent, const QString& title, const QString& message) {
        QMessageBox::critical(parent, title, message);
    };
    dialogs.open_file = [](QWidget* parent, const FileDialogRequest& request) {
        QFileDialog dialog(parent, request.title);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilters(request.filters);
        return run_file_dialog(dialog);
    };
    dialogs.save_file = [](QWidget* parent, const FileDialogRequest& request) {
        QFileDialog dialog(parent, request.title);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters(request.filters);
        // Qt wants the suffix without its dot.
        QString suffix = request.default_suffix;
        if (suffix.startsWith(u'.')) {
            suffix.remove(0, 1);
        }
        dialog.setDefaultSuffix(suffix);
        dialog.selectFile(request.initial_name);
        return run_file_dialog(dialog);
    };
    dialogs.open_folder = [](const QString& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    };
    return dialogs;
}

}  // namespace travik

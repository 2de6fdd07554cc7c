// Where Browse and Save as open. Left to themselves they open in the working folder, which for
// the Start-menu shortcut is the program's own folder with Qt's plugins in it.
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QStandardPaths>

#include "app/app.h"

namespace travik {

namespace {

// The folder of a path typed or chosen in an entry (the path itself if it is a folder), when
// that folder exists.
QString existing_folder_of(const QString& entry_text) {
    const QString path = entry_text.trimmed();
    if (path.isEmpty()) {
        return {};
    }
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    return QFileInfo(folder).isDir() ? QDir::toNativeSeparators(folder) : QString();
}

// The user's Documents folder where there is one; empty leaves the choice to the toolkit.
QString documents_folder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir()
               ? QDir::toNativeSeparators(documents)
               : QString();
}

}  // namespace

QString App::browse_folder() const {
    const QString input = existing_folder_of(input_entry_->text());
    return input.isEmpty() ? documents_folder() : input;
}

QString App::save_folder() const {
    // The output's own folder once one was chosen; a new output goes beside its input.
    QString folder = existing_folder_of(output_entry_->text());
    if (folder.isEmpty()) {
        folder = existing_folder_of(input_entry_->text());
    }
    return folder.isEmpty() ? documents_folder() : folder;
}

}  // namespace travik

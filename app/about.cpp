#include "app/about.h"

#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <QWidget>

#include "app/app.h"
#include "app/places.h"
#include "app/qt_text.h"
#include "shrink/platform.h"
#include "texts/product.h"

namespace travik {

namespace {

// Closes with Esc, as a box does; the read-only view passes the key on to it.
class DocumentWindow : public QWidget {
  public:
    explicit DocumentWindow(QWidget* parent) : QWidget(parent, Qt::Window) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }
};

}  // namespace

std::string_view document_file(Language language, DocumentKind kind) {
    for (const DocumentFileNames& row : DOCUMENT_FILES) {
        if (row.language == language) {
            return kind == DocumentKind::eula ? row.eula : row.privacy;
        }
    }
    return kind == DocumentKind::eula ? DOCUMENT_FILES.back().eula : DOCUMENT_FILES.back().privacy;
}

TextKey document_title_key(DocumentKind kind) {
    return kind == DocumentKind::eula ? TextKey::eula : TextKey::privacy;
}

fs::path default_resource_dir() {
    return resource_dir_among(data_dirs());
}

fs::path resource_dir_among(const std::vector<fs::path>& dirs) {
    for (const fs::path& dir : dirs) {
        for (const DocumentFileNames& row : DOCUMENT_FILES) {
            for (std::string_view name : {row.eula, row.privacy}) {
                if (first_holding({dir}, name)) {
                    return dir;
                }
            }
        }
    }
    // Nowhere: the error box then names the file in the first folder.
    return dirs.empty() ? fs::path() : dirs.front();
}

fs::path resource_path(std::string_view file_name, const fs::path& resource_dir) {
    const fs::path dir = resource_dir.empty() ? default_resource_dir() : resource_dir;
    return dir / path_from_utf8(file_name);
}

QString about_message() {
    return q(t(TextKey::title)) + u'\n' + q(t(TextKey::version)) + QStringLiteral(": ") +
           q(VERSION) + u'\n' + q(t(TextKey::author)) + QStringLiteral(": ") + q(AUTHOR) +
           QStringLiteral("\n\n") + q(t(TextKey::local_only));
}

DocumentText read_document(const fs::path& path) {
    const QString name = path_text(path);
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {std::nullopt, file.errorString() + QStringLiteral(": ") + name};
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return {std::nullopt, file.errorString() + QStringLiteral(": ") + name};
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return {std::nullopt, QStringLiteral("Document is not valid UTF-8 text: ") + name};
    }
    return {std::move(text), {}};
}

QWidget* open_document_window(QWidget* parent, const QString& title, const QString& text) {
    // A child with the Window flag: its own top-level window, closed with the main window,
    // neither modal nor kept above it.
    auto* window = new DocumentWindow(parent);
    window->setObjectName(QStringLiteral("document_window"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->resize(820, 600);
    window->setMinimumSize(680, 480);
    if (parent != nullptr) {
        // Over the middle of the main window, not wherever the window manager would put it.
        // The new window has no frame yet; it gets the same as the main window.
        const QWidget* main = parent->window();
        const QSize decorations = main->frameGeometry().size() - main->geometry().size();
        QRect frame(QPoint(), window->size() + decorations);
        frame.moveCenter(main->frameGeometry().center());
        window->move(frame.topLeft());
    }

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* view = new QPlainTextEdit(window);
    view->setObjectName(QStringLiteral("document_text_view"));
    view->setFont(ui_font());
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setWordWrapMode(QTextOption::WordWrap);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setPlainText(text);
    view->moveCursor(QTextCursor::Start);
    view->setReadOnly(true);
    layout->addWidget(view);

    window->show();
    return window;
}

}  // namespace travik

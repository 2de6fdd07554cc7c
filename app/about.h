// The About text and the document viewer, as free functions over the text table.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>

#include "texts/texts.h"

class QWidget;

namespace travik {

namespace fs = std::filesystem;

// The two documents; each kind's text key is also its window's title.
enum class DocumentKind { eula, privacy };

struct DocumentFileNames {
    Language language;
    std::string_view eula;
    std::string_view privacy;
};

inline constexpr std::array<DocumentFileNames, 3> DOCUMENT_FILES = {{
    {Language::zh_CN, "EULA_zh_CN.txt", "Privacy_zh_CN.txt"},
    {Language::zh_TW, "EULA_zh_TW.txt", "Privacy_zh_TW.txt"},
    {Language::en, "EULA_English.txt", "Privacy_English.txt"},
}};

std::string_view document_file(Language language, DocumentKind kind);
TextKey document_title_key(DocumentKind kind);

// The folder of the program's shipped data files: the first of data_dirs() holding a document.
fs::path default_resource_dir();
// The first of dirs that holds any of the documents; the first of dirs when none does.
fs::path resource_dir_among(const std::vector<fs::path>& dirs);

// The full path of a shipped data file in resource_dir (the default folder when it is empty).
fs::path resource_path(std::string_view file_name, const fs::path& resource_dir = {});

// The About box's message in the current language: title, version, author, empty line, note.
QString about_message();

// The whole file as text, or the reason it could not be read: the system's message for a
// missing or unreadable file, a fixed message for bytes that are not valid UTF-8.
struct DocumentText {
    std::optional<QString> text;
    QString error;
};
DocumentText read_document(const fs::path& path);

// A new non-modal window over parent (closed with it) showing text read-only and word-wrapped.
QWidget* open_document_window(QWidget* parent, const QString& title, const QString& text);

}  // namespace travik

/*
 * Builds ordered lists of candidate folders around the executable and picks the first that holds a
 * wanted file. A list's order is its priority, and nothing is cached, so a later call looks at the
 * disk again.
 */
#include "app/places.h"

#include <system_error>

#include <QCoreApplication>
#include <QLibraryInfo>

#include "shrink/platform.h"

namespace travik {

fs::path executable_dir() {
    // Qt knows this folder only once the application object exists, so call it after main has
    // built that.
    return path_from_utf8(QCoreApplication::applicationDirPath().toStdString());
}

std::vector<fs::path> data_dirs(const fs::path& exe_dir) {
    // The dots are folded without touching the disk: /usr/bin gives /usr/share/travik, present or
    // not.
    return {exe_dir, (exe_dir / ".." / "share" / "travik").lexically_normal()};
}

std::optional<fs::path> first_holding(const std::vector<fs::path>& dirs,
                                      std::string_view file_name) {
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        // With ec, a folder that can't be read is passed over instead of throwing.
        if (fs::is_regular_file(dir / path_from_utf8(file_name), ec)) {
            return dir;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> qt_translation_dirs(const fs::path& exe_dir) {
    std::vector<fs::path> dirs;
    for (const fs::path& dir : data_dirs(exe_dir)) {
        dirs.push_back(dir / "translations");
    }
    dirs.push_back(
        path_from_utf8(QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString()));
    return dirs;
}

std::string_view qt_translation_file(Language language) {
    switch (language) {
        case Language::zh_CN:
            return "qtbase_zh_CN.qm";
        case Language::zh_TW:
            return "qtbase_zh_TW.qm";
        case Language::en:
            break;
    }
    return {};
}

}  // namespace travik

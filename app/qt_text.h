// The one place where the window turns the program's UTF-8 texts and paths into Qt strings.
#pragma once

#include <filesystem>
#include <string_view>

#include <QString>

#include "shrink/platform.h"
#include "texts/texts.h"

namespace travik {

inline QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The key's text in the current language.
inline QString tq(TextKey key) {
    return q(t(key));
}

inline QString path_text(const std::filesystem::path& path) {
    return q(path_to_utf8(path));
}

}  // namespace travik

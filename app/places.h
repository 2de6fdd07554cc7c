// Where the window finds the files shipped with it: beside the executable (the build folder and
// the Windows package) or in ../share/travik from it (the installed Linux program).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "texts/texts.h"

namespace travik {

namespace fs = std::filesystem;

fs::path executable_dir();

// The folders that may hold the shipped data files, in the order they are tried: the
// executable's own folder, then ../share/travik from it.
std::vector<fs::path> data_dirs(const fs::path& exe_dir = executable_dir());

// The first folder of dirs that holds a file named file_name.
std::optional<fs::path> first_holding(const std::vector<fs::path>& dirs,
                                      std::string_view file_name);

// Where Qt's own translations are looked for, in order: "translations" in each data folder, then
// Qt's own translations folder.
std::vector<fs::path> qt_translation_dirs(const fs::path& exe_dir = executable_dir());

// The file of Qt's translation for a language, or empty for English, which needs none.
std::string_view qt_translation_file(Language language);

}  // namespace travik

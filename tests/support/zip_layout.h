// The byte layout of ZIP files as workbook readers see it: what they would refuse, and archives
// shaped like an overlapping ZIP bomb.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace travik::testing {

namespace fs = std::filesystem;

// Reads the raw local headers and central directory of a ZIP file and lists what Excel or
// LibreOffice could balk at: ZIP64 records that no size or count needs, a "version needed" other
// than 2.0 on ordinary members, directory entries, data descriptors or sizes missing from local
// headers, backslashes in names, impossible DOS dates. Empty when the file is clean.
std::vector<std::string> workbook_format_problems(const fs::path& path);

// The bytes of a ZIP archive whose stored members nest: each member's data holds the local header
// and data of the next, so their data ranges overlap (the shape of an overlapping ZIP bomb),
// yet every member's CRC and headers are consistent. The last member holds payload.
std::string overlapping_zip(const std::vector<std::string>& names, std::string_view payload);

}  // namespace travik::testing

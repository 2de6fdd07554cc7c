// Where each member's bytes lie in a ZIP file, read from its central directory and local headers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace travik {

namespace fs = std::filesystem;

// The first member, by central-directory index, whose local header and data overlap another
// member's or do not lie before the central directory: the mark of a ZIP bomb that expands one
// stream many times. Nothing when every member lies apart, or when the layout cannot be read
// (the ZIP library then judges the archive on its own).
std::optional<std::size_t> first_overlapping_member(const fs::path& archive);

// The first member name that the central directory holds twice, in its order.
std::optional<std::string> first_repeated_name(const fs::path& archive);

// Whether the file is an OLE compound file (D0 CF 11 E0 A1 B1 1A E1): the form in which Excel
// stores a workbook encrypted with a password.
bool is_ole_compound_file(const fs::path& file);

}  // namespace travik

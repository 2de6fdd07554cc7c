// Where each member's bytes lie in a ZIP file, read from its central directory and local headers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace travik {

namespace fs = std::filesystem;

// The first member, by central-directory index, whose local header and data overlap another
// member's or do not lie before the central directory: the mark of a ZIP bomb that expands one
// stream many times. Nothing when every member lies apart, or when the layout cannot be read
// (the ZIP library then judges the archive on its own).
std::optional<std::size_t> first_overlapping_member(const fs::path& archive);

}  // namespace travik

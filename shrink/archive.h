// Reading a workbook archive safely into a folder and packing a folder back into a workbook.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace travik {

namespace fs = std::filesystem;

// A ZIP archive open for reading; closed (never written) when it goes.
class ZipReader {
public:
    // Opens the archive read-only with consistency checks; fails with ArchiveError carrying
    // libzip's or the system's text (not a ZIP archive, unreadable, ...).
    explicit ZipReader(const fs::path& path);
    ~ZipReader();
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    zip* handle() const noexcept { return archive_; }

    // Member names in central-directory order.
    std::vector<std::string> member_names() const;

private:
    zip* archive_ = nullptr;
};

// Reads every member in full and checks its CRC-32. Returns the name of the first member whose
// data fails, or nothing when all pass.
std::optional<std::string> test_archive(const ZipReader& archive);

// Checks every member (no path outside the destination, no symbolic link), then extracts all of
// them into destination. Nothing at all is written when one member is refused.
void safe_extract_excel(const ZipReader& archive, const fs::path& destination);

// Packs every regular file under source into a new workbook at output: written as
// "<output>.tmp", tested, then renamed over output in one step. Members named in
// preferred_order come first in that order ("[Content_Types].xml" always leads), the rest
// follow in folder-walk order.
void repack_excel(const fs::path& source, const fs::path& output,
                  const std::vector<std::string>& preferred_order = {});

// "<output>.tmp": the name the packed workbook has until it has passed its test.
fs::path temporary_output_path(const fs::path& output);

}  // namespace travik

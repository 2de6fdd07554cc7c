// Small workbooks, pictures and folders made by the tests themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shrink/platform.h"

namespace vips {
class VImage;
}

namespace travik::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    // Names in tests are UTF-8; a plain char path would be read in the ANSI code page on Windows.
    fs::path operator/(std::string_view name) const { return path_ / path_from_utf8(name); }

  private:
    fs::path path_;
};

struct Member {
    Member() = default;
    // A constructor, so that {"name", data} needs no initialiser for the optional fields.
    Member(std::string member_name, std::string member_data, bool deflated = true,
           std::optional<std::uint32_t> mode = std::nullopt)
        : name(std::move(member_name)),
          data(std::move(member_data)),
          deflate(deflated),
          unix_mode(mode) {}

    std::string name;
    std::string data;
    bool deflate = true;
    // Upper 16 bits of the external attributes (the Unix mode); nothing set when empty.
    std::optional<std::uint32_t> unix_mode;
};

// Writes a ZIP archive with these members, in this order.
void write_zip(const fs::path& path, const std::vector<Member>& members);

// The members of a minimal workbook: content types, workbook, one sheet, relationships.
std::vector<Member> workbook_members();

// A workbook with the minimal members plus the given pictures under xl/media.
void write_workbook(const fs::path& path, const std::vector<Member>& extra);

// Reads a ZIP archive back: names and data in central-directory order.
std::vector<Member> read_zip(const fs::path& path);

std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, std::string_view data);

// Encodes a picture of width x height with smooth, detailed content so encoders have work to do.
// format: "png", "jpg", "tif", "webp" or "bmp"; bands 1 (grey), 3 (RGB) or 4 (RGBA).
std::string make_picture(int width, int height, std::string_view format, int bands = 3);

// A window-like picture (flat panels, a title bar gradient, rows of anti-aliased "text"): what
// a pasted screenshot looks like to an encoder.
vips::VImage make_screenshot_like(int width, int height);

// The bytes of image encoded by the saver that suffix names (".png", ".jpg[Q=100]", ...).
std::string encode_image(const vips::VImage& image, const char* suffix);

// Flips one byte inside the stored data of the named member of a ZIP file, so its CRC fails.
void corrupt_member(const fs::path& zip_path, std::string_view member_name);

// Whether any file or folder directly in folder has a name that starts with prefix.
bool has_entry_with_prefix(const fs::path& folder, std::string_view prefix);

#ifndef _WIN32
// A folder in which this process can make no file: a read-only folder below scratch, or, for
// root, whom folder permissions do not stop, /proc/self, where nobody can make a file. Empty
// when making a file there succeeds after all, so that a test can skip rather than pass.
fs::path unwritable_folder(const fs::path& scratch);
#endif

}  // namespace travik::testing

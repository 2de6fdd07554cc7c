// What reading and writing archives share: libzip's texts, member names and failures that
// name their file. For the archive's own sources only.
#pragma once

#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "shrink/archive/stored_names.h"

namespace travik {

namespace fs = std::filesystem;

// Large enough for full-speed reads and writes, small enough that a member of any size
// passes through without being held in memory.
inline constexpr std::size_t CHUNK_SIZE = 256 * 1024;

// libzip opens files by narrow name; it takes UTF-8 on Windows and the native bytes elsewhere.
std::string zip_file_name(const fs::path& path);

std::string libzip_message(int code);
std::string libzip_message(zip_error_t* error);

// errno values belong to the generic category on every platform (the system category is the
// Win32 one on Windows).
std::string errno_message(int code);

[[noreturn]] void fail_with_path(const std::string& reason, const fs::path& path);
[[noreturn]] void fail_with_code(const std::error_code& ec, const fs::path& path);

// The name to show and to extract under: UTF-8, converted from CP437 where the archive does not
// mark it as UTF-8 and it is not valid UTF-8 (or holds control characters).
std::string member_name(zip_t* archive, zip_uint64_t index);
// The name's bytes exactly as stored, and whether the archive marks them as UTF-8 (plain ASCII
// counts as marked: it reads the same either way).
StoredName stored_member_name(zip_t* archive, zip_uint64_t index);
zip_uint64_t member_count(zip_t* archive);
std::optional<zip_uint64_t> declared_size(zip_t* archive, zip_uint64_t index);

// A member name with "\" read as a separator as well: some writers use it, and Windows would
// follow it whatever the checks decided.
std::string slash_name(std::string name);

}  // namespace travik

// Packing a folder into a workbook archive: the walk, the writer, the test and the rename.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shrink/archive/deflate.h"
#include "shrink/replace.h"

namespace travik {

namespace fs = std::filesystem;

// Packs every regular file under source into a new workbook at output: written as
// "<output>.tmp" (made new, whatever had the name removed unfollowed), tested, flushed, then
// renamed over output in one step. Members named in
// preferred_order come first in that order ("[Content_Types].xml" always leads), the rest
// follow in folder-walk order. An empty source gives a valid archive without members. An output
// that is a folder (an empty path stands for the current one) fails at once with the system's
// text, before anything is deleted or written.
void repack_excel(const fs::path& source, const fs::path& output,
                  const std::vector<std::string>& preferred_order = {},
                  const PackOptions& options = {});

// The members that packing source gives, in their archive order (see repack_excel): every
// regular file except those under leave_out (paths as the walk meets them: source / name);
// folders and links get no member.
std::vector<PackEntry> list_pack_entries(const fs::path& source,
                                         const std::vector<std::string>& preferred_order = {},
                                         const std::vector<fs::path>& leave_out = {});

// Writes the entries as a new archive at path: Deflate level 9 (libdeflate for members up to
// MAX_IN_MEMORY_DEFLATE, zlib streaming beyond), each member dated by its file's modification
// time (kept within the years ZIP can store).
void write_pack_entries(const std::vector<PackEntry>& entries, const fs::path& path,
                        const PackOptions& options = {});

// Tests the finished archive at temporary and puts it in output's place (replace_file), with
// the model's permission bits at most and its download mark; a failing member gives
// "Output archive test failed: " + its name and leaves both files as they are. When the
// replace fails, temporary is removed and output is as it was. The members are read back side by
// side on pool's workers when given.
void test_and_install(const fs::path& temporary, const fs::path& output,
                      const fs::path& model = {}, WorkerPool* pool = nullptr);

// The text of a failed write or replace: the system's reason and the path, or for a file that
// another program holds open, the file_held text in the current language.
std::string file_error_text(const FileError& error);

// "<output>.tmp": the name the packed workbook has until it has passed its test.
fs::path temporary_output_path(const fs::path& output);

// Removes what packing to output leaves when it stops half-way: "<output>.tmp" and the
// "<output>.tmp.XXXXXX" files that libzip writes before renaming. Best effort.
void remove_temporary_outputs(const fs::path& output);

}  // namespace travik

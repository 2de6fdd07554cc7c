// Deflating one member in memory with libdeflate, ahead of writing it into an archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace travik {

namespace fs = std::filesystem;

// Members up to this size are read whole and deflated in memory, where libdeflate's level 9
// packs 5 to 10 % tighter than zlib's; larger ones stream through zlib at level 9 as the archive
// is written, so that no member of any size needs its bytes held at once.
inline constexpr std::uint64_t MAX_IN_MEMORY_DEFLATE = std::uint64_t{64} << 20;

struct DeflatedMember {
    std::string data;        // the raw Deflate stream, level 9
    std::uint32_t crc = 0;   // CRC-32 of the uncompressed bytes
    std::uint64_t size = 0;  // uncompressed
    // The file's modification time before it was read: a file changed since is deflated again.
    fs::file_time_type written{};
};

// Deflated members by member name.
using DeflatedMembers = std::unordered_map<std::string, DeflatedMember>;

// Reads file whole and deflates it at level 9. Fails with ArchiveError carrying the system's
// message and the path when the file cannot be read.
DeflatedMember deflate_file(const fs::path& file);

// Whether a member deflated earlier still describes file as it is now.
bool still_current(const DeflatedMember& member, const fs::path& file);

}  // namespace travik

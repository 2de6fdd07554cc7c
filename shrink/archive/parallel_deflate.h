// One large member deflated on many cores: the bytes are cut into blocks of a fixed size, each
// block is deflated on its own by libdeflate at level 9, and the blocks are joined into one raw
// Deflate stream that any reader inflates in one go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace travik {

class WorkerPool;

// The size of one block. Fixed, so that the output is the same whatever the number of cores.
// Each block starts without the 32 KB before it (libdeflate takes no dictionary), which costs a
// little at every block start: about 0.2 % of a worksheet at 1 MB. zlib can be primed with those
// 32 KB, but packs worksheets 7 to 20 % looser than libdeflate.
inline constexpr std::size_t DEFLATE_BLOCK = std::size_t{1} << 20;

// Members from this size on are deflated in blocks; smaller ones in one piece.
inline constexpr std::size_t BLOCKED_DEFLATE_MIN = 4 * DEFLATE_BLOCK;

struct RawDeflate {
    std::string data;       // one raw Deflate stream
    std::uint32_t crc = 0;  // CRC-32 of the bytes
};

// Deflates bytes at level 9 in blocks of block bytes (the last one shorter), side by side on the
// pool's workers and on the calling thread, which may itself be one of the pool's workers; with
// no pool, one block after another. The stream is the same byte for byte either way.
RawDeflate deflate_in_blocks(std::string_view bytes, std::size_t block, WorkerPool* pool);

// Deflates bytes at level 9 in one piece.
RawDeflate deflate_whole(std::string_view bytes);

}  // namespace travik

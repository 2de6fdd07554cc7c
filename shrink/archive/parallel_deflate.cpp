#include "shrink/archive/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "shrink/errors.h"
#include "shrink/job/pool.h"
#include "shrink/job/shared_items.h"

namespace travik {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

std::string libdeflate_level9(std::string_view bytes) {
    const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(9));
    if (!compressor) {
        throw std::bad_alloc();
    }
    std::string out(libdeflate_deflate_compress_bound(compressor.get(), bytes.size()), '\0');
    const std::size_t written = libdeflate_deflate_compress(compressor.get(), bytes.data(),
                                                            bytes.size(), out.data(), out.size());
    if (written == 0) {
        // Cannot happen with a buffer of the bound's size; fail rather than write a bad member.
        throw ArchiveError("Deflate failed");
    }
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

// Where a stream's last block starts (the byte and the bit of its "final" flag) and how many
// bits of its last byte are unused, found by inflating it block by block.
struct FinalBlock {
    std::size_t header_byte = 0;
    unsigned char header_bit = 1;
    int unused_bits = 0;
};

FinalBlock find_final_block(const std::string& stream, std::size_t inflated_size) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        throw std::bad_alloc();
    }
    const auto* base = reinterpret_cast<const unsigned char*>(stream.data());
    z.next_in = const_cast<unsigned char*>(base);
    z.avail_in = static_cast<uInt>(stream.size());
    unsigned char scrap[1 << 15];
    FinalBlock out;
    for (;;) {
        z.next_out = scrap;
        z.avail_out = sizeof scrap;
        const int ret = inflate(&z, Z_BLOCK);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            inflateEnd(&z);
            throw ArchiveError("Deflate failed: a block does not inflate");
        }
        if ((z.data_type & 128) == 0) {
            continue;
        }
        const int unused = z.data_type & 7;
        const std::size_t used = static_cast<std::size_t>(z.next_in - base);
        if ((z.data_type & 64) != 0) {
            out.unused_bits = unused;
            const bool whole = used == stream.size() && z.total_out == inflated_size;
            inflateEnd(&z);
            if (!whole) {
                throw ArchiveError("Deflate failed: a block does not inflate to its bytes");
            }
            return out;
        }
        // The next block's header starts right after this block's end.
        out.header_byte = unused != 0 ? used - 1 : used;
        out.header_bit = static_cast<unsigned char>(unused != 0 ? 0x100 >> unused : 1);
    }
}

// Turns a complete stream into one that goes on: its last block loses the "final" flag, and an
// empty stored block brings it to a byte boundary, where the next block's stream begins.
void open_end(std::string& stream, std::size_t inflated_size) {
    const FinalBlock final = find_final_block(stream, inflated_size);
    stream[final.header_byte] = static_cast<char>(
        static_cast<unsigned char>(stream[final.header_byte]) & ~final.header_bit);
    if (final.unused_bits != 0) {
        stream.back() = static_cast<char>(static_cast<unsigned char>(stream.back()) &
                                          ((0x100 >> final.unused_bits) - 1));
    }
    // The stored block's three header bits need a fresh byte when fewer are left in this one.
    if (final.unused_bits < 3) {
        stream.push_back('\0');
    }
    stream.append("\x00\x00\xff\xff", 4);
}

struct Blocks {
    std::string_view bytes;
    std::size_t block = 0;
    std::size_t count = 0;
    std::vector<std::string> streams;
    std::vector<std::uint32_t> crcs;

    std::string_view part(std::size_t index) const { return bytes.substr(index * block, block); }
};

void deflate_block(Blocks& blocks, std::size_t index) {
    const std::string_view part = blocks.part(index);
    blocks.crcs[index] = libdeflate_crc32(0, part.data(), part.size());
    std::string stream = libdeflate_level9(part);
    if (index + 1 < blocks.count) {
        open_end(stream, part.size());
    }
    blocks.streams[index] = std::move(stream);
}

}  // namespace

RawDeflate deflate_whole(std::string_view bytes) {
    return {libdeflate_level9(bytes),
            static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()))};
}

RawDeflate deflate_in_blocks(std::string_view bytes, std::size_t block, WorkerPool* pool) {
    Blocks blocks;
    blocks.bytes = bytes;
    blocks.block = std::max<std::size_t>(block, 1);
    blocks.count = std::max<std::size_t>(1, (bytes.size() + blocks.block - 1) / blocks.block);
    blocks.streams.resize(blocks.count);
    blocks.crcs.resize(blocks.count);
    share_items(blocks.count, pool, [&blocks](std::size_t index) { deflate_block(blocks, index); });
    RawDeflate out;
    std::size_t total = 0;
    for (const std::string& stream : blocks.streams) {
        total += stream.size();
    }
    out.data.reserve(total);
    for (std::size_t i = 0; i < blocks.count; ++i) {
        out.data += blocks.streams[i];
        blocks.streams[i] = std::string();
        out.crc = static_cast<std::uint32_t>(
            crc32_combine(out.crc, blocks.crcs[i], static_cast<z_off_t>(blocks.part(i).size())));
    }
    return out;
}

}  // namespace travik

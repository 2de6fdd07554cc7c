#include "shrink/archive/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shrink/archive/deflate.h"
#include "shrink/archive/write.h"
#include "shrink/job/pool.h"
#include "tests/shrink/archive/archive_fixture.h"

namespace travik {
namespace {

// Inflates a raw Deflate stream with zlib; fails the test when it is not one whole stream.
std::string inflate_raw(const std::string& stream) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buffer[1 << 16];
    int ret = Z_OK;
    while (ret == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(ret, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0U) << "bytes after the end of the stream";
    inflateEnd(&z);
    return out;
}

std::uint32_t zlib_crc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Rows of a worksheet: what a large member mostly is.
std::string sheet_rows(std::size_t size, unsigned seed) {
    std::string out;
    std::uint32_t state = seed * 2654435761U + 1;
    for (int row = 1; out.size() < size; ++row) {
        state = state * 1664525U + 1013904223U;
        out += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
               "\" s=\"2\"><v>" + std::to_string(state % 100000) + "." +
               std::to_string(state % 97) + "</v></c></row>";
    }
    out.resize(size);
    return out;
}

struct BlockCase {
    const char* what;
    std::string bytes;
    std::size_t block;
};

// Block boundaries everywhere: one-byte and odd-sized blocks end on every bit position, random
// bytes come out as stored blocks, text as Huffman blocks.
TEST(deflate_in_blocks, inflates_to_the_bytes_with_their_crc_alone_or_on_a_pool) {
    const std::string text = sheet_rows(300000, 1);
    const std::string noise = random_bytes(200000, 2);
    const std::vector<BlockCase> cases = {
        {"empty", "", 65536},
        {"one byte", "x", 65536},
        {"tiny, one-byte blocks", "abcabcabcabd", 1},
        {"text, 7-byte blocks", text.substr(0, 5000), 7},
        {"text, odd blocks", text.substr(0, 100000), 1021},
        {"exactly one block", text.substr(0, 65536), 65536},
        {"one block and one byte", text.substr(0, 65537), 65536},
        {"exactly three blocks", text.substr(0, 3 * 65536), 65536},
        {"a short last block", text, 65536},
        {"random bytes", noise, 65536},
        {"text then random bytes", text.substr(0, 100000) + noise, 50000},
    };
    WorkerPool pool(4);
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        const RawDeflate alone = deflate_in_blocks(c.bytes, c.block, nullptr);
        EXPECT_TRUE(inflate_raw(alone.data) == c.bytes);
        EXPECT_EQ(alone.crc, zlib_crc(c.bytes));
        const RawDeflate pooled = deflate_in_blocks(c.bytes, c.block, &pool);
        EXPECT_TRUE(pooled.data == alone.data);
        EXPECT_EQ(pooled.crc, alone.crc);
    }
}

// Blocks start without the bytes before them: what that costs stays within half a percent of
// deflating the member in one piece.
TEST(deflate_in_blocks, stays_within_half_a_percent_of_one_piece) {
    const std::string sheet = sheet_rows(3 * DEFLATE_BLOCK + 12345, 3);
    WorkerPool pool(4);
    const RawDeflate blocks = deflate_in_blocks(sheet, DEFLATE_BLOCK, &pool);
    const RawDeflate whole = deflate_whole(sheet);
    EXPECT_TRUE(inflate_raw(blocks.data) == sheet);
    EXPECT_LE(static_cast<double>(blocks.data.size()),
              static_cast<double>(whole.data.size()) * 1.005);
}

// A member large enough to be deflated in blocks, packed alone and on a pool: the same bytes,
// and a workbook that libzip and (where there is one) Python's zipfile read back.
TEST(deflate_in_blocks, a_packed_large_member_reads_back) {
    ScratchDir scratch;
    const std::string sheet = sheet_rows(BLOCKED_DEFLATE_MIN + DEFLATE_BLOCK / 3, 4);
    fs::create_directories(scratch / "src" / "xl" / "worksheets");
    write_bytes(scratch / "src" / "xl" / "worksheets" / "sheet1.xml", sheet);
    write_bytes(scratch / "src" / "[Content_Types].xml", "<Types/>");
    repack_excel(scratch / "src", scratch / "alone.xlsx");
    WorkerPool pool(4);
    PackOptions options;
    options.pool = &pool;
    repack_excel(scratch / "src", scratch / "pooled.xlsx", {}, options);
    EXPECT_TRUE(read_bytes(scratch / "pooled.xlsx") == read_bytes(scratch / "alone.xlsx"));
    bool found = false;
    for (const Member& m : read_zip(scratch / "pooled.xlsx")) {
        if (m.name == "xl/worksheets/sheet1.xml") {
            found = true;
            EXPECT_TRUE(m.deflate);
            EXPECT_TRUE(m.data == sheet);
        }
    }
    EXPECT_TRUE(found);
#ifndef _WIN32
    if (!fs::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "no Python to read the workbook back with";
    }
    const std::string command =
        "/usr/bin/python3 -c \"import sys, zipfile; "
        "z = zipfile.ZipFile(sys.argv[1]); "
        "sys.exit(z.testzip() is not None or "
        "len(z.read('xl/worksheets/sheet1.xml')) != " +
        std::to_string(sheet.size()) + ")\" '" + (scratch / "pooled.xlsx").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
#endif
}

}  // namespace
}  // namespace travik

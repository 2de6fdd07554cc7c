// One large member deflated on many cores: size and time of the ways to do it, on a generated
// worksheet of the report workbook's size (or a file of your own).
//
//   deflate_bench [--input FILE] [--rounds N]
//
// Rows: libdeflate level 9 in one piece (what a member below the block threshold gets), libdeflate
// in blocks joined at their ends (what Travik does from BLOCKED_DEFLATE_MIN on) at several block
// sizes, zlib level 9 in one piece, and zlib level 9 in blocks each primed with the 32 KB before
// it (pigz's scheme). Each on the pool of this process's cores; the best of N rounds (3).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/workbooks.h"
#include "shrink/archive/parallel_deflate.h"
#include "shrink/job/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string inflated(const std::string& stream, std::size_t size) {
    std::string out(size, '\0');
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return ret == Z_STREAM_END ? out : std::string();
}

// zlib level 9 over bytes[from, to), primed with the 32 KB before from; ends with a sync flush
// (a byte boundary) unless it is the last block.
std::string zlib_block(const std::string& bytes, std::size_t from, std::size_t to) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    const std::size_t primed = std::min<std::size_t>(from, 32768);
    if (primed > 0) {
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(bytes.data() + from - primed),
                             static_cast<uInt>(primed));
    }
    std::string out(deflateBound(&z, static_cast<uLong>(to - from)) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + from));
    z.avail_in = static_cast<uInt>(to - from);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, to == bytes.size() ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string zlib_in_blocks(const std::string& bytes, std::size_t block, travik::WorkerPool& pool) {
    const std::size_t count = std::max<std::size_t>(1, (bytes.size() + block - 1) / block);
    std::vector<std::string> parts(count);
    {
        travik::TaskGroup group(&pool);
        for (std::size_t i = 0; i < count; ++i) {
            group.submit([&, i] {
                parts[i] = zlib_block(bytes, i * block, std::min(bytes.size(), (i + 1) * block));
            });
        }
        group.wait_all();
    }
    std::string out;
    for (const std::string& part : parts) {
        out += part;
    }
    return out;
}

void row(const char* name, const std::string& bytes, double whole_size, int rounds,
         const std::function<std::string()>& deflate) {
    double best = 1e300;
    std::string stream;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        stream = deflate();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    const bool good = inflated(stream, bytes.size()) == bytes;
    std::printf(
        "%-34s %10zu B %+7.3f %%  %6.3f s  %7.1f MB/s%s\n", name, stream.size(),
        whole_size > 0 ? 100.0 * (static_cast<double>(stream.size()) / whole_size - 1.0) : 0.0,
        best, static_cast<double>(bytes.size()) / best / 1048576.0,
        good ? "" : "  DOES NOT INFLATE");
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--input") {
            input = argv[i + 1];
        } else if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::string bytes;
    if (input.empty()) {
        bytes = travik::bench::worksheet_xml(std::size_t{10} << 20);
    } else {
        std::ifstream in(input, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    travik::WorkerPool pool(travik::available_cores());
    std::printf("%.1f MB, %u cores; sizes against libdeflate level 9 in one piece\n",
                static_cast<double>(bytes.size()) / 1048576.0, pool.size());
    const double whole = static_cast<double>(travik::deflate_whole(bytes).data.size());
    row("libdeflate 9, one piece", bytes, whole, rounds,
        [&] { return travik::deflate_whole(bytes).data; });
    for (const std::size_t mb : {1, 2, 4}) {
        const std::string name = "libdeflate 9, joined " + std::to_string(mb) + " MB blocks";
        row(name.c_str(), bytes, whole, rounds,
            [&] { return travik::deflate_in_blocks(bytes, mb << 20, &pool).data; });
    }
    row("zlib 9, one piece", bytes, whole, rounds,
        [&] { return zlib_block(bytes, 0, bytes.size()); });
    for (const std::size_t kb : {128, 1024}) {
        const std::string name = "zlib 9, primed " + std::to_string(kb) + " KB blocks";
        row(name.c_str(), bytes, whole, rounds,
            [&] { return zlib_in_blocks(bytes, kb << 10, pool); });
    }
    return 0;
}

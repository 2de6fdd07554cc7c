/*
 * Builds a PNG file from strips of rows that are filtered and compressed separately, then joined
 * into one zlib stream. Each strip is raw deflate data primed with the filtered bytes just before
 * it, and carries its own checksum and length so that the whole stream's checksum can be worked
 * out without reading the rows again. Strips share no state while they are made, but must be
 * joined in row order, with only the last one made as final.
 */
#include "shrink/picture/png_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace travik {

namespace {

using Byte = unsigned char;

// libpng's measure of how well a filtered row will compress: bytes taken as signed, summed
// without their sign.
inline std::size_t weight(Byte v) {
    // For example 3 weighs 3, 255 (that is -1) weighs 1 and 128 weighs 128.
    return v < 128 ? v : 256U - v;
}

// Picks whichever of left (a), above (b) and corner (c) is nearest to a + b - c. For 10, 20 and 12
// the target is 18 and the distances are 8, 2 and 6, so 20 is returned. Ties go to a, then b; a
// decoder repeats this choice, so the order must stay.
inline Byte paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(b - c + a - c);
    return static_cast<Byte>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row filtered as libpng does with every filter allowed: each of None, Sub, Up, Average
// and Paeth in turn, the first with the smallest weight kept. out takes the filter type byte
// and the row; up is the row above (zeros above the first).
class RowFilter {
  public:
    explicit RowFilter(std::size_t row_bytes) : zeros_(row_bytes, 0) {
        for (auto& candidate : candidates_) {
            candidate.resize(row_bytes);
        }
    }

    void filter(const PngRows& rows, int y, Byte* out) {
        const std::size_t n = rows.row_bytes;
        const std::size_t bpp = rows.bpp;
        const Byte* raw = rows.pixels + static_cast<std::size_t>(y) * n;
        const Byte* up = y > 0 ? raw - n : zeros_.data();
        std::array<std::size_t, 4> sums{};
        Byte* sub = candidates_[0].data();
        Byte* vertical = candidates_[1].data();
        Byte* average = candidates_[2].data();
        Byte* predicted = candidates_[3].data();
        std::size_t none = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Neighbours are the same channel one pixel back, and count as zero in the first
            // pixel. They come from the raw rows, not the filtered ones, so any row can be
            // filtered without filtering those above it first.
            const int left = i >= bpp ? raw[i - bpp] : 0;
            const int corner = i >= bpp ? up[i - bpp] : 0;
            none += weight(raw[i]);
            sub[i] = static_cast<Byte>(raw[i] - left);
            vertical[i] = static_cast<Byte>(raw[i] - up[i]);
            // The sum is taken as int, up to 510, so it does not wrap before it is halved; only
            // the difference is cut to a byte.
            average[i] = static_cast<Byte>(raw[i] - ((left + up[i]) >> 1));
            predicted[i] = static_cast<Byte>(raw[i] - paeth(left, up[i], corner));
            sums[0] += weight(sub[i]);
            sums[1] += weight(vertical[i]);
            sums[2] += weight(average[i]);
            sums[3] += weight(predicted[i]);
        }
        std::size_t best = none;
        // 0 is no filter; 1 to 4 are the candidates, the first smallest winning.
        std::size_t chosen = 0;
        for (std::size_t f = 0; f < 4; ++f) {
            if (sums[f] < best) {
                best = sums[f];
                chosen = f + 1;
            }
        }
        out[0] = static_cast<Byte>(chosen);
        std::memcpy(out + 1, chosen == 0 ? raw : candidates_[chosen - 1].data(), n);
    }

  private:
    std::vector<Byte> zeros_;
    std::array<std::vector<Byte>, 4> candidates_;
};

struct DeflateEnd {
    void operator()(z_stream* z) const {
        deflateEnd(z);
        delete z;
    }
};

}  // namespace

PngStrip deflate_png_rows(const PngRows& rows, int first, int last, bool final) {
    const std::size_t line = rows.row_bytes + 1;
    RowFilter filter(rows.row_bytes);
    // Rounded up to enough whole rows to fill the 32 KB window. With a line of 4001 bytes this
    // gives 9 rows, 36009 bytes. Near the top of the picture there may be fewer, and the first
    // strip has none.
    const int primer_rows = static_cast<int>((32768 + line - 1) / line);
    const int from = std::max(0, first - primer_rows);
    std::vector<Byte> filtered(static_cast<std::size_t>(last - from) * line);
    for (int y = from; y < last; ++y) {
        filter.filter(rows, y, filtered.data() + static_cast<std::size_t>(y - from) * line);
    }
    const std::size_t primer = static_cast<std::size_t>(first - from) * line;
    const Byte* body = filtered.data() + primer;
    PngStrip strip;
    strip.filtered_bytes = filtered.size() - primer;

    // libpng's settings: level 9, a 32 KB window, the strategy for filtered rows.
    std::unique_ptr<z_stream, DeflateEnd> z(new z_stream{});
    // The negative window size asks for raw deflate without zlib's header and trailer, which
    // png_file adds once around all strips.
    if (deflateInit2(z.get(), 9, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
        throw std::bad_alloc();
    }
    // The dictionary is the end of the primer, directly before body. Matches may reach back into
    // it because a decoder will already have those bytes from the strips before; they must
    // therefore equal what those strips hold, which filtering the same rows again ensures.
    const std::size_t window = std::min<std::size_t>(primer, 32768);
    if (window > 0 && deflateSetDictionary(z.get(), body - window, static_cast<uInt>(window)) !=
                          Z_OK) {
        throw std::bad_alloc();
    }
    strip.deflated.resize(deflateBound(z.get(), static_cast<uLong>(strip.filtered_bytes)) + 64);
    z->next_in = const_cast<Byte*>(body);
    z->avail_in = static_cast<uInt>(strip.filtered_bytes);
    z->next_out = reinterpret_cast<Byte*>(strip.deflated.data());
    z->avail_out = static_cast<uInt>(strip.deflated.size());
    // A sync flush ends the strip on a byte boundary without marking the last block, so the next
    // strip's bytes can simply follow. Finishing any strip but the last would end the stream
    // there.
    const int ret = deflate(z.get(), final ? Z_FINISH : Z_SYNC_FLUSH);
    if (ret != (final ? Z_STREAM_END : Z_OK) || z->avail_in != 0 || z->avail_out == 0) {
        throw std::bad_alloc();  // cannot happen with the bound's room
    }
    strip.deflated.resize(strip.deflated.size() - z->avail_out);
    // Covers the strip's own rows only; with the primer included, the combined checksum would
    // count those rows twice.
    strip.adler = adler32(adler32(0, nullptr, 0), body, static_cast<uInt>(strip.filtered_bytes));
    return strip;
}

namespace {

void put_u32(std::string& out, std::uint32_t v) {
    const Byte bytes[4] = {static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16),
                           static_cast<Byte>(v >> 8), static_cast<Byte>(v)};
    out.append(reinterpret_cast<const char*>(bytes), 4);
}

void put_chunk(std::string& out, const char* type, const char* data, std::size_t length) {
    put_u32(out, static_cast<std::uint32_t>(length));
    // The checksum covers the type and the data but not the length, so its start is noted after
    // the length is written.
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data, length);
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Byte*>(out.data() + start),
                           static_cast<uInt>(length + 4))));
}

// libpng's IDAT size.
constexpr std::size_t IDAT_BYTES = 8192;
// The signature, IHDR and pHYs.
constexpr std::size_t HEADER_BYTES = 8 + 12 + 13 + 12 + 9;

std::uint64_t zlib_stream_size(const std::vector<PngStrip>& strips) {
    std::uint64_t size = 2 + 4;  // header and Adler-32
    for (const PngStrip& strip : strips) {
        size += strip.deflated.size();
    }
    return size;
}

}  // namespace

std::uint64_t png_file_size(const std::vector<PngStrip>& strips) {
    const std::uint64_t stream = zlib_stream_size(strips);
    // Rounded up, as the last chunk may be partly filled; the extra one in the sum is IEND. A
    // stream of 20000 bytes takes 3 chunks, so the file has 54 + 20000 + 12 * 4 = 20102 bytes.
    const std::uint64_t chunks = (stream + IDAT_BYTES - 1) / IDAT_BYTES;
    return HEADER_BYTES + stream + 12 * (chunks + 1);
}

std::string png_file(const PngHeader& header, std::vector<PngStrip>& strips) {
    static constexpr Byte COLOUR_TYPES[] = {0, 0, 4, 2, 6};  // by the number of bands
    // Must be taken before the loop below, which empties the strips.
    const std::uint64_t size = png_file_size(strips);
    std::string stream("\x78\xda", 2);  // zlib's header for a 32 KB window at level 9
    stream.reserve(static_cast<std::size_t>(zlib_stream_size(strips)));
    uLong adler = adler32(0, nullptr, 0);
    for (PngStrip& strip : strips) {
        stream += strip.deflated;
        // Joins two checksums using the length of the second part, in uncompressed bytes, so the
        // strips have to come in the order of their rows.
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filtered_bytes));
        // Frees each strip once it is copied, to hold down peak memory; the caller's strips are
        // empty afterwards.
        strip = PngStrip();
    }
    put_u32(stream, static_cast<std::uint32_t>(adler));

    std::string file("\x89PNG\r\n\x1a\n", 8);
    file.reserve(static_cast<std::size_t>(size));
    std::string ihdr;
    put_u32(ihdr, header.width);
    put_u32(ihdr, header.height);
    // 8 bits a sample, the colour type, then standard compression and filtering and no
    // interlacing. header.bands must be 1 to 4: 3 gives type 2 (RGB), 4 gives type 6 (RGB with
    // alpha).
    const Byte rest[5] = {8, COLOUR_TYPES[header.bands], 0, 0, 0};
    ihdr.append(reinterpret_cast<const char*>(rest), 5);
    put_chunk(file, "IHDR", ihdr.data(), ihdr.size());
    std::string phys;
    put_u32(phys, header.x_pixels_per_metre);
    put_u32(phys, header.y_pixels_per_metre);
    phys.push_back('\x01');  // the unit: metre
    put_chunk(file, "pHYs", phys.data(), phys.size());
    for (std::size_t at = 0; at < stream.size(); at += IDAT_BYTES) {
        put_chunk(file, "IDAT", stream.data() + at, std::min(IDAT_BYTES, stream.size() - at));
    }
    put_chunk(file, "IEND", "", 0);
    return file;
}

}  // namespace travik

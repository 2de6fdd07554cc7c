#include "shrink/picture/png_strips.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "shrink/job/pool.h"
#include "shrink/platform.h"

namespace travik {

namespace {

using Byte = unsigned char;

// The rows as libvips hands them over: 8-bit samples, bands interleaved.
struct Rows {
    const Byte* pixels = nullptr;
    std::size_t row_bytes = 0;
    std::size_t bpp = 0;  // bytes per pixel
    int height = 0;
};

// libpng's measure of how well a filtered row will compress: bytes taken as signed, summed
// without their sign.
inline std::size_t weight(Byte v) {
    return v < 128 ? v : 256U - v;
}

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

    void filter(const Rows& rows, int y, Byte* out) {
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
            const int left = i >= bpp ? raw[i - bpp] : 0;
            const int corner = i >= bpp ? up[i - bpp] : 0;
            none += weight(raw[i]);
            sub[i] = static_cast<Byte>(raw[i] - left);
            vertical[i] = static_cast<Byte>(raw[i] - up[i]);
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

// The filtered rows first..last - 1 as raw Deflate, primed with the 32 KB of filtered rows
// before them and ended on a byte boundary (a sync flush), or as the stream's end.
struct Strip {
    std::string deflated;
    uLong adler = 0;
    std::size_t filtered_bytes = 0;
};

Strip deflate_rows(const Rows& rows, int first, int last, bool final) {
    const std::size_t line = rows.row_bytes + 1;
    RowFilter filter(rows.row_bytes);
    const int primer_rows = static_cast<int>((32768 + line - 1) / line);
    const int from = std::max(0, first - primer_rows);
    std::vector<Byte> filtered(static_cast<std::size_t>(last - from) * line);
    for (int y = from; y < last; ++y) {
        filter.filter(rows, y, filtered.data() + static_cast<std::size_t>(y - from) * line);
    }
    const std::size_t primer = static_cast<std::size_t>(first - from) * line;
    const Byte* body = filtered.data() + primer;
    Strip strip;
    strip.filtered_bytes = filtered.size() - primer;

    // libpng's settings: level 9, a 32 KB window, the strategy for filtered rows.
    std::unique_ptr<z_stream, DeflateEnd> z(new z_stream{});
    if (deflateInit2(z.get(), 9, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
        throw std::bad_alloc();
    }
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
    const int ret = deflate(z.get(), final ? Z_FINISH : Z_SYNC_FLUSH);
    if (ret != (final ? Z_STREAM_END : Z_OK) || z->avail_in != 0 || z->avail_out == 0) {
        throw std::bad_alloc();  // cannot happen with the bound's room
    }
    strip.deflated.resize(strip.deflated.size() - z->avail_out);
    strip.adler = adler32(adler32(0, nullptr, 0), body, static_cast<uInt>(strip.filtered_bytes));
    return strip;
}

struct Strips {
    Rows rows;
    int rows_per_strip = 1;
    std::size_t count = 0;
    std::vector<Strip> done_strips;
    std::uint64_t byte_limit = 0;
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::uint64_t> deflated{0};  // bytes of the strips done so far
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t done = 0;
    std::exception_ptr failure;

    bool over_limit() const { return deflated.load() >= byte_limit; }
    bool cancelled() const { return cancel != nullptr && cancel->load(); }
};

// Takes strips until none is left, or until those done already reach the limit; run by the
// caller and by every helper.
void take_strips(Strips& strips) {
    for (std::size_t index; (index = strips.next.fetch_add(1)) < strips.count;) {
        std::exception_ptr failure;
        try {
            if (!strips.over_limit() && !strips.cancelled()) {
                const int first = static_cast<int>(index) * strips.rows_per_strip;
                const int last = std::min(strips.rows.height, first + strips.rows_per_strip);
                Strip strip = deflate_rows(strips.rows, first, last, index + 1 == strips.count);
                strips.deflated.fetch_add(strip.deflated.size());
                strips.done_strips[index] = std::move(strip);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(strips.mutex);
        if (failure && !strips.failure) {
            strips.failure = failure;
        }
        ++strips.done;
        strips.changed.notify_all();
    }
}

void deflate_strips(Strips& strips, WorkerPool* pool) {
    {
        // As for ZIP members in blocks: the caller takes strips too, so nothing waits for a
        // worker that is busy elsewhere.
        TaskGroup helpers(pool);
        const std::size_t wanted = std::min<std::size_t>(strips.count, helpers.width()) - 1;
        for (std::size_t i = 0; !helpers.is_inline() && i < wanted; ++i) {
            helpers.submit([&strips] { take_strips(strips); });
        }
        take_strips(strips);
        std::unique_lock lock(strips.mutex);
        strips.changed.wait(lock, [&] { return strips.done == strips.count; });
    }
    if (strips.failure) {
        std::rethrow_exception(strips.failure);
    }
}

void put_u32(std::string& out, std::uint32_t v) {
    const Byte bytes[4] = {static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16),
                           static_cast<Byte>(v >> 8), static_cast<Byte>(v)};
    out.append(reinterpret_cast<const char*>(bytes), 4);
}

void put_chunk(std::string& out, const char* type, const char* data, std::size_t length) {
    put_u32(out, static_cast<std::uint32_t>(length));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data, length);
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Byte*>(out.data() + start),
                           static_cast<uInt>(length + 4))));
}

// The chunks before the pixels, as libvips writes them for a picture without metadata.
std::string header_chunks(const vips::VImage& image) {
    static constexpr Byte COLOUR_TYPES[] = {0, 0, 4, 2, 6};  // by the number of bands
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(image.width()));
    put_u32(ihdr, static_cast<std::uint32_t>(image.height()));
    const Byte rest[5] = {8, COLOUR_TYPES[image.bands()], 0, 0, 0};
    ihdr.append(reinterpret_cast<const char*>(rest), 5);
    put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
    // Pixels per millimetre as pixels per metre, unit metre.
    std::string phys;
    put_u32(phys, static_cast<std::uint32_t>(std::lround(image.xres() * 1000.0)));
    put_u32(phys, static_cast<std::uint32_t>(std::lround(image.yres() * 1000.0)));
    phys.push_back('\x01');
    put_chunk(out, "pHYs", phys.data(), phys.size());
    return out;
}

}  // namespace

bool writes_in_strips(const vips::VImage& image) {
    const VipsInterpretation kind = image.interpretation();
    const bool grey = image.bands() <= 2 && kind == VIPS_INTERPRETATION_B_W;
    const bool colour =
        image.bands() >= 3 && image.bands() <= 4 && kind == VIPS_INTERPRETATION_sRGB;
    return (grey || colour) && image.format() == VIPS_FORMAT_UCHAR &&
           image.coding() == VIPS_CODING_NONE &&
           static_cast<std::int64_t>(image.width()) * image.height() >= STRIPED_PNG_MIN_PIXELS &&
           image.get_typeof(VIPS_META_ICC_NAME) == 0 && image.get_typeof("palette-bit-depth") == 0;
}

bool write_png_in_strips(const vips::VImage& image, const fs::path& path,
                         std::uint64_t byte_limit, const StripWork& work,
                         std::size_t strip_bytes) {
    const std::string filename = path_to_utf8(path);
    // Made first, so that a place that cannot be written fails as the library's own saver does.
    const vips::VTarget target = vips::VTarget::new_to_file(filename.c_str());
    std::size_t size = 0;
    const std::unique_ptr<void, decltype(&g_free)> pixels(
        vips_image_write_to_memory(image.get_image(), &size), &g_free);
    if (!pixels) {
        throw vips::VError();
    }
    Strips strips;
    strips.rows.pixels = static_cast<const Byte*>(pixels.get());
    strips.rows.bpp = static_cast<std::size_t>(image.bands());
    strips.rows.row_bytes = strips.rows.bpp * static_cast<std::size_t>(image.width());
    strips.rows.height = image.height();
    strips.rows_per_strip = static_cast<int>(std::clamp<std::size_t>(
        strip_bytes / (strips.rows.row_bytes + 1), 1, static_cast<std::size_t>(image.height())));
    strips.count = static_cast<std::size_t>(
        (strips.rows.height + strips.rows_per_strip - 1) / strips.rows_per_strip);
    strips.done_strips.resize(strips.count);
    strips.byte_limit = byte_limit;
    strips.cancel = work.cancel;
    deflate_strips(strips, work.pool);
    if (strips.cancelled()) {
        // As the library's own work on the picture ends once its job is stopped.
        throw vips::VError("the picture's encoding was stopped");
    }
    if (strips.over_limit()) {
        return false;
    }

    std::string stream("\x78\xda", 2);  // zlib's header for a 32 KB window at level 9
    uLong adler = adler32(0, nullptr, 0);
    for (Strip& strip : strips.done_strips) {
        stream += strip.deflated;
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filtered_bytes));
        strip = Strip();
    }
    put_u32(stream, static_cast<std::uint32_t>(adler));
    std::string file = header_chunks(image);
    // libpng's IDAT size.
    constexpr std::size_t IDAT_BYTES = 8192;
    const std::size_t chunks = (stream.size() + IDAT_BYTES - 1) / IDAT_BYTES;
    if (file.size() + stream.size() + 12 * (chunks + 1) >= byte_limit) {
        return false;
    }
    file.reserve(file.size() + stream.size() + 12 * (chunks + 1));
    for (std::size_t at = 0; at < stream.size(); at += IDAT_BYTES) {
        put_chunk(file, "IDAT", stream.data() + at, std::min(IDAT_BYTES, stream.size() - at));
    }
    put_chunk(file, "IEND", "", 0);
    if (vips_target_write(target.get_target(), file.data(), file.size()) != 0 ||
        vips_target_end(target.get_target()) != 0) {
        throw vips::VError();
    }
    return true;
}

}  // namespace travik

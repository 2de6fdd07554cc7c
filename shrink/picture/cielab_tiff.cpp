#include "shrink/picture/cielab_tiff.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>

#include "shrink/platform.h"

namespace travik {

namespace {

using vips::VImage;

constexpr std::uint32_t PHOTOMETRIC_TAG = 262;
constexpr std::uint32_t PHOTOMETRIC_RGB = 2;
constexpr std::uint32_t PHOTOMETRIC_CIELAB = 8;
constexpr std::uint32_t TYPE_SHORT = 3;

// Numbers in a TIFF's byte order.
struct ByteOrder {
    bool little;

    static std::uint32_t byte(const std::string& s, std::size_t at) {
        return static_cast<unsigned char>(s[at]);
    }
    std::uint32_t u16(const std::string& s, std::size_t at) const {
        return little ? byte(s, at) | byte(s, at + 1) << 8 : byte(s, at) << 8 | byte(s, at + 1);
    }
    std::uint32_t u32(const std::string& s, std::size_t at) const {
        return little ? u16(s, at) | u16(s, at + 2) << 16 : u16(s, at) << 16 | u16(s, at + 2);
    }
    void set_u16(std::string& s, std::size_t at, std::uint32_t value) const {
        s[at + (little ? 0 : 1)] = static_cast<char>(value & 0xFF);
        s[at + (little ? 1 : 0)] = static_cast<char>(value >> 8);
    }
};

// count bytes from at, or nothing past the end of the file.
std::optional<std::string> read_at(std::ifstream& in, std::uintmax_t at, std::size_t count) {
    std::string out(count, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(out.data(), static_cast<std::streamsize>(count))) {
        return std::nullopt;
    }
    return out;
}

// Where the first directory of a classic TIFF keeps its photometric value, when that is
// CIELAB; only the header and that directory are read.
std::optional<std::uintmax_t> cielab_photometric_at(std::ifstream& in, const ByteOrder& order) {
    const std::optional<std::string> header = read_at(in, 0, 8);
    if (!header || order.u16(*header, 2) != 42) {
        return std::nullopt;  // BigTIFF and anything else
    }
    const std::uintmax_t directory = order.u32(*header, 4);
    const std::optional<std::string> count = read_at(in, directory, 2);
    if (!count) {
        return std::nullopt;
    }
    const std::size_t entries = order.u16(*count, 0);
    const std::optional<std::string> table = read_at(in, directory + 2, entries * 12);
    if (!table) {
        return std::nullopt;
    }
    for (std::size_t at = 0; at < table->size(); at += 12) {
        if (order.u16(*table, at) == PHOTOMETRIC_TAG) {
            const bool cielab = order.u16(*table, at + 2) == TYPE_SHORT &&
                                order.u32(*table, at + 4) == 1 &&
                                order.u16(*table, at + 8) == PHOTOMETRIC_CIELAB;
            return cielab ? std::optional<std::uintmax_t>(directory + 2 + at + 8) : std::nullopt;
        }
    }
    return std::nullopt;
}

// a and b are stored as two's complement bytes.
VImage signed_byte(const VImage& band) {
    return (band >= 128.0).ifthenelse(band - 256.0, band);
}

}  // namespace

std::optional<std::string> cielab_tiff_marked_rgb(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::optional<std::string> mark = read_at(in, 0, 2);
    if (!mark || (*mark != "II" && *mark != "MM")) {
        return std::nullopt;
    }
    const ByteOrder order{*mark == "II"};
    const std::optional<std::uintmax_t> photometric = cielab_photometric_at(in, order);
    if (!photometric) {
        return std::nullopt;
    }
    // Only now the whole file: it is one that libvips refused and that says CIELAB.
    in.clear();
    in.seekg(0);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || *photometric + 2 > bytes.size()) {
        return std::nullopt;
    }
    order.set_u16(bytes, static_cast<std::size_t>(*photometric), PHOTOMETRIC_RGB);
    return bytes;
}

VImage lab_from_cielab_samples(const VImage& raw) {
    if (raw.bands() < 3 || raw.format() != VIPS_FORMAT_UCHAR) {
        throw vips::VError("not 8-bit CIELAB samples");
    }
    const VImage samples = raw.cast(VIPS_FORMAT_FLOAT);
    VImage lab = VImage::bandjoin(
        {samples[0] * (100.0 / 255.0), signed_byte(samples[1]), signed_byte(samples[2])});
    if (raw.bands() > 3) {
        lab = lab.bandjoin(samples.extract_band(3, VImage::option()->set("n", raw.bands() - 3)));
    }
    return lab.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_LAB));
}

VImage load_tiff(const fs::path& path, VipsAccess access, VipsFailOn fail_on) {
    const std::string filename = path_to_utf8(path);
    auto options = [&] { return VImage::option()->set("access", access)->set("fail_on", fail_on); };
    try {
        return VImage::tiffload(filename.c_str(), options());
    } catch (const vips::VError& refused) {
        const std::optional<std::string> marked = cielab_tiff_marked_rgb(path);
        if (!marked) {
            throw;
        }
        vips_error_clear();
        try {
            // The blob holds its own copy, which the image keeps while it reads from it.
            const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
                vips_blob_copy(marked->data(), marked->size()),
                [](VipsBlob* held) { vips_area_unref(VIPS_AREA(held)); });
            return lab_from_cielab_samples(VImage::tiffload_buffer(blob.get(), options()));
        } catch (const vips::VError&) {
            // Damaged in another way as well: libvips' own word on it.
            throw refused;
        }
    }
}

}  // namespace travik

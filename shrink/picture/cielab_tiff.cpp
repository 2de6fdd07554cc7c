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

// A classic TIFF's numbers in its byte order.
struct TiffBytes {
    std::string& bytes;
    bool little;

    bool has(std::size_t at, std::size_t count) const {
        return at <= bytes.size() && count <= bytes.size() - at;
    }
    std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(bytes[at]); }
    std::uint32_t u16(std::size_t at) const {
        return little ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
    }
    std::uint32_t u32(std::size_t at) const {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    }
    void set_u16(std::size_t at, std::uint32_t value) {
        bytes[at + (little ? 0 : 1)] = static_cast<char>(value & 0xFF);
        bytes[at + (little ? 1 : 0)] = static_cast<char>(value >> 8);
    }
};

// Where the first directory keeps its photometric value, when that is CIELAB.
std::optional<std::size_t> cielab_photometric_at(const TiffBytes& tiff) {
    if (!tiff.has(0, 8) || tiff.u16(2) != 42) {
        return std::nullopt;  // not a classic TIFF
    }
    const std::size_t directory = tiff.u32(4);
    if (!tiff.has(directory, 2)) {
        return std::nullopt;
    }
    const std::size_t count = tiff.u16(directory);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + 2 + i * 12;
        if (!tiff.has(entry, 12)) {
            return std::nullopt;
        }
        if (tiff.u16(entry) == PHOTOMETRIC_TAG) {
            const bool cielab = tiff.u16(entry + 2) == TYPE_SHORT && tiff.u32(entry + 4) == 1 &&
                                tiff.u16(entry + 8) == PHOTOMETRIC_CIELAB;
            return cielab ? std::optional<std::size_t>(entry + 8) : std::nullopt;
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
    char order[2] = {};
    if (!in.read(order, 2) || order[0] != order[1] || (order[0] != 'I' && order[0] != 'M')) {
        return std::nullopt;
    }
    in.seekg(0);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    TiffBytes tiff{bytes, order[0] == 'I'};
    const std::optional<std::size_t> photometric = cielab_photometric_at(tiff);
    if (!photometric) {
        return std::nullopt;
    }
    tiff.set_u16(*photometric, PHOTOMETRIC_RGB);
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
    } catch (const vips::VError&) {
        const std::optional<std::string> marked = cielab_tiff_marked_rgb(path);
        if (!marked) {
            throw;
        }
        vips_error_clear();
        // The blob holds its own copy, which the image keeps for as long as it reads from it.
        const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
            vips_blob_copy(marked->data(), marked->size()),
            [](VipsBlob* held) { vips_area_unref(VIPS_AREA(held)); });
        return lab_from_cielab_samples(VImage::tiffload_buffer(blob.get(), options()));
    }
}

}  // namespace travik

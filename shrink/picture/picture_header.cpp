/*
 * Finds a picture's declared width and height by reading a few bytes at known places. The first 12
 * bytes choose the format, and that format's reader then fetches what it needs through one
 * bounds-checked file reader and decodes it in the format's byte order. Sizes pass through a
 * common check that turns zero or negative values into no answer, and a failed read ends the same
 * way.
 */
#include "shrink/picture/picture_header.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace travik {

namespace {

// Reads byte ranges of a file; every read past the end or after a failure gives nothing.
class Bytes {
  public:
    explicit Bytes(const fs::path& path) : in_(path, std::ios::binary) {
        std::error_code ec;
        size_ = fs::file_size(path, ec);
        if (ec) {
            // On failure file_size returns the largest possible value, which would let every range
            // through the check in read; zero makes good() false instead.
            size_ = 0;
        }
    }
    bool good() const { return static_cast<bool>(in_) && size_ > 0; }
    std::uintmax_t size() const { return size_; }

    std::optional<std::string> read(std::uintmax_t at, std::size_t count) {
        // Written as a subtraction because at + count could wrap around for a huge offset; the
        // first test keeps size_ - at from going below zero. Checking before the string is made
        // also means a forged count cannot ask for more memory than the file's own size.
        if (at > size_ || count > size_ - at) {
            return std::nullopt;
        }
        std::string out(count, '\0');
        // A short read leaves the fail bit set, and seekg does nothing while it is set.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
        in_.read(out.data(), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(in_.gcount()) != count) {
            return std::nullopt;
        }
        return out;
    }

  private:
    std::ifstream in_;
    std::uintmax_t size_ = 0;
};

std::uint32_t byte_at(const std::string& s, std::size_t at) {
    // Without the cast a byte of 0x80 or more could be a negative char and fill the upper bits of
    // the combined number with ones.
    return static_cast<unsigned char>(s[at]);
}

std::uint32_t big16(const std::string& s, std::size_t at) {
    return byte_at(s, at) << 8 | byte_at(s, at + 1);
}
std::uint32_t big32(const std::string& s, std::size_t at) {
    return big16(s, at) << 16 | big16(s, at + 2);
}
std::uint32_t little16(const std::string& s, std::size_t at) {
    return byte_at(s, at) | byte_at(s, at + 1) << 8;
}
std::uint32_t little24(const std::string& s, std::size_t at) {
    return little16(s, at) | byte_at(s, at + 2) << 16;
}
std::uint32_t little32(const std::string& s, std::size_t at) {
    return little16(s, at) | little16(s, at + 2) << 16;
}

std::optional<PixelSize> positive(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return PixelSize{width, height};
}

std::optional<PixelSize> png_size(Bytes& file) {
    // The 24 bytes are the signature (8), the chunk length (4), the chunk type (4), then width and
    // height, both big-endian.
    const std::optional<std::string> header = file.read(0, 24);
    if (!header || header->compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    return positive(big32(*header, 16), big32(*header, 20));
}

bool is_jpeg_frame(std::uint32_t marker) {
    // SOF0 to SOF15 without DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments from just after the start marker until a frame header turns up, so thumbnails
// inside application segments are jumped over with their segment.
std::optional<PixelSize> jpeg_size(Bytes& file) {
    std::uintmax_t at = 2;
    // Each step moves forward by at least two bytes, so the walk ends within the file.
    while (true) {
        const std::optional<std::string> mark = file.read(at, 2);
        if (!mark || byte_at(*mark, 0) != 0xFF) {
            return std::nullopt;
        }
        const std::uint32_t marker = byte_at(*mark, 1);
        if (marker == 0xFF) {
            // Only one byte is skipped, since the second 0xFF may itself begin the marker: in FF
            // FF C0 the next step reads FF C0.
            at += 1;  // fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at += 2;  // markers without a length
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) {
            return std::nullopt;  // image end or scan data before any frame header
        }
        // Seven bytes reach from the length through the sample precision to height and width. For
        // 00 11 08 04 38 07 80 the length is 17, the height 1080 and the width 1920; height comes
        // first.
        const std::optional<std::string> segment = file.read(at + 2, 7);
        if (!segment) {
            return std::nullopt;
        }
        const std::uint32_t length = big16(*segment, 0);
        if (length < 2) {
            return std::nullopt;
        }
        if (is_jpeg_frame(marker)) {
            return positive(big16(*segment, 5), big16(*segment, 3));
        }
        // The length counts its own two bytes but not the marker's two, hence the extra 2.
        at += 2 + length;
    }
}

std::optional<PixelSize> webp_size(Bytes& file) {
    const std::optional<std::string> header = file.read(0, 30);
    if (!header || header->compare(8, 4, "WEBP") != 0) {
        return std::nullopt;
    }
    const std::string chunk = header->substr(12, 4);
    if (chunk == "VP8 ") {
        // The upper two bits of each field are a scaling hint, not part of the size.
        return positive(little16(*header, 26) & 0x3FFF, little16(*header, 28) & 0x3FFF);
    }
    if (chunk == "VP8L") {
        // After the signature byte at 20 come two 14-bit fields, each holding the size minus one.
        // For 1920 x 1080 bits starts as 0x010DC77F: the low 14 bits give 1919, the next 14 give
        // 1079.
        const std::uint32_t bits = little32(*header, 21);
        return positive(1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF));
    }
    if (chunk == "VP8X") {
        return positive(1 + std::int64_t{little24(*header, 24)},
                        1 + std::int64_t{little24(*header, 27)});
    }
    return std::nullopt;
}

std::optional<PixelSize> tiff_size(Bytes& file) {
    const std::optional<std::string> header = file.read(0, 8);
    if (!header) {
        return std::nullopt;
    }
    // One letter is enough here, as the caller has already matched the whole "II" or "MM" mark.
    const bool little = (*header)[0] == 'I';
    auto u16 = [&](const std::string& s, std::size_t at) {
        return little ? little16(s, at) : big16(s, at);
    };
    auto u32 = [&](const std::string& s, std::size_t at) {
        return little ? little32(s, at) : big32(s, at);
    };
    if (u16(*header, 2) != 42) {
        return std::nullopt;  // BigTIFF and anything else
    }
    const std::uintmax_t directory = u32(*header, 4);
    const std::optional<std::string> count_bytes = file.read(directory, 2);
    if (!count_bytes) {
        return std::nullopt;
    }
    const std::uint32_t count = u16(*count_bytes, 0);
    // The count has 16 bits, so the directory is at most 65535 * 12 = 786420 bytes. Only the first
    // directory is read.
    const std::optional<std::string> entries = file.read(directory + 2, std::size_t{count} * 12);
    if (!entries) {
        return std::nullopt;
    }
    std::int64_t width = 0;
    std::int64_t height = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * 12;
        const std::uint32_t tag = u16(*entries, at);
        const std::uint32_t type = u16(*entries, at + 2);
        std::int64_t value = 0;
        if (type == 3) {
            // A 16-bit value sits in the first two bytes of the 4-byte field in either byte order.
            // Reading all four in a big-endian file would turn 1920 (07 80 00 00) into 125829120.
            value = u16(*entries, at + 8);
        } else if (type == 4) {
            value = u32(*entries, at + 8);
        } else {
            continue;
        }
        if (tag == 256) {
            width = value;
        } else if (tag == 257) {
            height = value;
        }
    }
    // A tag that was not found leaves its zero, which gives no size; if a tag is repeated, the
    // last one counts.
    return positive(width, height);
}

std::optional<PixelSize> bmp_size(Bytes& file) {
    const std::optional<std::string> header = file.read(0, 26);
    if (!header) {
        return std::nullopt;
    }
    if (little32(*header, 14) == 12) {  // the old OS/2 header holds 16-bit sizes
        return positive(little16(*header, 18), little16(*header, 20));
    }
    const auto width = static_cast<std::int32_t>(little32(*header, 18));
    const auto height = static_cast<std::int32_t>(little32(*header, 22));
    // A negative height stores the rows from the top down.
    return positive(width, height < 0 ? -std::int64_t{height} : height);
}

}  // namespace

std::optional<PixelSize> read_picture_dimensions(const fs::path& path) {
    try {
        Bytes file(path);
        if (!file.good()) {
            return std::nullopt;
        }
        const std::optional<std::string> magic = file.read(0, 12);
        if (!magic) {
            return std::nullopt;
        }
        if (magic->compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
            return png_size(file);
        }
        if (byte_at(*magic, 0) == 0xFF && byte_at(*magic, 1) == 0xD8) {
            return jpeg_size(file);
        }
        if (magic->compare(0, 4, "RIFF") == 0) {
            return webp_size(file);
        }
        // The explicit length of 4 is needed because these marks contain a zero byte, where a
        // plain C string would end.
        if (magic->compare(0, 4, "II*\0", 4) == 0 || magic->compare(0, 4, "MM\0*", 4) == 0) {
            return tiff_size(file);
        }
        if (magic->compare(0, 2, "BM") == 0) {
            return bmp_size(file);
        }
    } catch (const std::exception&) {
        // Out of memory for a forged TIFF directory, say: the size is simply unknown.
    }
    return std::nullopt;
}

}  // namespace travik

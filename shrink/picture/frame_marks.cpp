/*
 * Looks through the raw bytes of PNG, TIFF and JPEG files for signatures and markers, without
 * decoding pixels. Each public check opens its own ByteStream and only moves forward, so the
 * position in the stream is the parsing state that the helpers share. For JPEG, walk_first_picture
 * must run first: it leaves the stream just past the end marker, where another_jpeg_follows takes
 * over. Input that is cut short or breaks the expected structure gives false.
 */
#include "shrink/picture/frame_marks.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace travik {

namespace {

// A file read front to back in chunks; past the end or after a failure every read gives nothing.
class ByteStream {
  public:
    explicit ByteStream(const fs::path& path) : in_(path, std::ios::binary) {}

    std::optional<std::uint8_t> next() {
        if (at_ == size_ && !refill()) {
            return std::nullopt;
        }
        // The cast matters where char is signed: byte 0xFF would otherwise not compare equal to
        // 0xFF.
        return static_cast<std::uint8_t>(buffer_[at_++]);
    }

    // All or nothing: when the file ends before count bytes, the bytes already taken are consumed
    // but not returned.
    std::optional<std::string> read(std::size_t count) {
        std::string out;
        while (out.size() < count) {
            if (at_ == size_ && !refill()) {
                return std::nullopt;
            }
            const std::size_t take = std::min(count - out.size(), size_ - at_);
            out.append(buffer_.data() + at_, take);
            at_ += take;
        }
        return out;
    }

    // Moves just past the next byte of this value; false when there is none.
    bool skip_past(std::uint8_t value) {
        while (at_ < size_ || refill()) {
            const void* hit = std::memchr(buffer_.data() + at_, value, size_ - at_);
            if (hit != nullptr) {
                at_ = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data()) + 1;
                return true;
            }
            // Marks the whole buffer as used, so that the loop condition fetches the next chunk.
            at_ = size_;
        }
        return false;
    }

    // Reads through the bytes instead of seeking, so a length that points past the end of the file
    // is noticed and gives false. A count of 0 succeeds even at the end.
    bool skip(std::uint64_t count) {
        while (count > 0) {
            if (at_ == size_ && !refill()) {
                return false;
            }
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(count, static_cast<std::uint64_t>(size_ - at_)));
            at_ += take;
            count -= take;
        }
        return true;
    }

  private:
    // Call only when at_ equals size_, since unread bytes would be overwritten.
    bool refill() {
        if (!in_) {
            return false;
        }
        // A short last chunk puts the stream in a failed state, yet its gcount() bytes are still
        // served; the check above then stops the following call.
        in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        size_ = static_cast<std::size_t>(in_.gcount());
        at_ = 0;
        return size_ > 0;
    }

    std::ifstream in_;
    std::array<char, 64 * 1024> buffer_{};
    // Bytes at_ to size_ of the buffer are unread; at_ never exceeds size_.
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

// The first byte is the most significant: 01 02 gives 0x0102 = 258. More than four bytes would
// push the first ones out of the value.
std::uint32_t big_endian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char c : bytes) {
        value = value << 8 | static_cast<std::uint8_t>(c);
    }
    return value;
}

constexpr std::uint8_t SOI = 0xD8;
constexpr std::uint8_t EOI = 0xD9;
constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t APP2 = 0xE2;

bool is_restart(std::uint8_t marker) {
    return marker >= 0xD0 && marker <= 0xD7;
}

// The marker after an 0xFF already read, fill bytes skipped.
std::optional<std::uint8_t> marker_after_ff(ByteStream& in) {
    std::optional<std::uint8_t> byte = in.next();
    while (byte && *byte == 0xFF) {
        byte = in.next();
    }
    return byte;
}

// Skips entropy-coded data up to the next marker that is neither stuffing nor a restart.
std::optional<std::uint8_t> marker_after_scan(ByteStream& in) {
    // In scan data FF 00 stands for a data byte FF, and FF D0 to FF D7 are restarts inside the
    // same scan, so neither ends it.
    while (in.skip_past(0xFF)) {
        const std::optional<std::uint8_t> marker = marker_after_ff(in);
        if (!marker) {
            return std::nullopt;
        }
        if (*marker != 0x00 && !is_restart(*marker)) {
            return marker;
        }
    }
    return std::nullopt;
}

enum class FirstPicture { ended, more_pictures, unreadable };

// Walks the segments and scans of the first JPEG stream up to its end marker.
FirstPicture walk_first_picture(ByteStream& in) {
    std::optional<std::uint8_t> byte = in.next();
    if (!byte || *byte != 0xFF) {
        return FirstPicture::unreadable;
    }
    std::optional<std::uint8_t> marker = marker_after_ff(in);
    while (marker) {
        if (*marker == EOI) {
            return FirstPicture::ended;
        }
        // These markers stand alone without a length field, so the next byte must already be the
        // FF of another marker.
        if (is_restart(*marker) || *marker == 0x01) {
            byte = in.next();
        } else {
            const std::optional<std::string> length = in.read(2);
            // The length counts its own two bytes; a smaller value would wrap around in the
            // unsigned subtraction below.
            if (!length || big_endian(*length) < 2) {
                return FirstPicture::unreadable;
            }
            // Skipping by length also passes over a thumbnail JPEG embedded in a segment, whose
            // end marker must not be taken for the picture's own.
            const std::uint32_t payload = big_endian(*length) - 2;
            if (*marker == APP2 && payload >= 4) {
                const std::optional<std::string> id = in.read(4);
                if (!id) {
                    return FirstPicture::unreadable;
                }
                // The explicit 4 keeps the NUL in the comparison; built from the literal alone,
                // the view would stop after three characters.
                if (*id == std::string_view("MPF\0", 4)) {
                    return FirstPicture::more_pictures;
                }
                if (!in.skip(payload - 4)) {
                    return FirstPicture::unreadable;
                }
            } else if (!in.skip(payload)) {
                return FirstPicture::unreadable;
            }
            if (*marker == SOS) {
                // The marker that ends the scan has already been read, FF included, so the check
                // for FF at the foot of the loop is bypassed. A picture with several scans comes
                // through here once for each.
                marker = marker_after_scan(in);
                continue;
            }
            byte = in.next();
        }
        if (!byte || *byte != 0xFF) {
            return FirstPicture::unreadable;
        }
        marker = marker_after_ff(in);
    }
    return FirstPicture::unreadable;
}

// Whether the rest of the stream holds the start of another JPEG (FF D8 FF).
bool another_jpeg_follows(ByteStream& in) {
    while (in.skip_past(0xFF)) {
        // Bytes between the two streams are passed over. At the end of the file the optional is
        // empty and compares unequal to SOI.
        if (marker_after_ff(in) == SOI) {
            const std::optional<std::uint8_t> next = in.next();
            if (next == 0xFF) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool is_animated_png(const fs::path& path) {
    ByteStream in(path);
    const std::optional<std::string> signature = in.read(8);
    if (!signature || *signature != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        return false;
    }
    // A chunk starts with four bytes of length and four of type; the loop ends when no full header
    // is left.
    while (const std::optional<std::string> header = in.read(8)) {
        const std::string_view type = std::string_view(*header).substr(4);
        if (type == "acTL") {
            return true;
        }
        // acTL counts only ahead of the pixel data, so the search can stop here without reading
        // the picture itself.
        if (type == "IDAT" || type == "IEND") {
            return false;
        }
        // The data and the CRC.
        if (!in.skip(std::uint64_t{big_endian(std::string_view(*header).substr(0, 4))} + 4)) {
            return false;
        }
    }
    return false;
}

bool has_tiff_signature(const fs::path& path) {
    ByteStream in(path);
    const std::optional<std::string> start = in.read(4);
    if (!start) {
        return false;
    }
    // Two letters give the byte order, followed by 42 ('*') for TIFF or 43 ('+') for BigTIFF as a
    // 16-bit number in that order. The lengths are given because of the NUL bytes.
    static constexpr std::string_view SIGNATURES[] = {
        {"II*\0", 4}, {"MM\0*", 4}, {"II+\0", 4}, {"MM\0+", 4}};
    for (const std::string_view signature : SIGNATURES) {
        if (*start == signature) {
            return true;
        }
    }
    return false;
}

bool jpeg_holds_more_pictures(const fs::path& path) {
    ByteStream in(path);
    const std::optional<std::string> start = in.read(2);
    // This consumes the start marker, so the walk begins at the FF of the first segment.
    if (!start || *start != "\xFF\xD8") {
        return false;
    }
    switch (walk_first_picture(in)) {
        case FirstPicture::more_pictures:
            return true;
        case FirstPicture::ended:
            return another_jpeg_follows(in);
        case FirstPicture::unreadable:
            break;
    }
    return false;
}

}  // namespace travik

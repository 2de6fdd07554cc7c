/*
 * Finds members of a ZIP file that share bytes, and names stored twice, by parsing the raw records
 * instead of inflating data. Both searches go through read_layout, which locates the central
 * directory from the end of the file, walks its entries and follows each one to its local header.
 * A file whose records cannot be parsed yields nothing, the same answer as a file with no finding.
 * The check for an OLE signature stands apart and reads only the first bytes.
 */
#include "shrink/archive/layout.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace travik {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::uint32_t ZIP64_MARK = 0xFFFFFFFF;

// Assembles a little-endian number from its highest byte down, so 50 4B 05 06 becomes 0x06054b50.
// The caller must keep at + width inside bytes. The cast to unsigned char stops bytes of 0x80 and
// above from being sign-extended into the result.
std::uint64_t little(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

class File {
  public:
    explicit File(const fs::path& path) : in_(path, std::ios::binary) {
        std::error_code ec;
        size_ = fs::file_size(path, ec);
        ok_ = in_ && !ec;
    }
    bool ok() const { return ok_; }
    std::uint64_t size() const { return size_; }
    // count bytes at offset; empty when they run past the end.
    std::string read(std::uint64_t offset, std::uint64_t count) {
        // Testing offset first keeps size_ - offset from wrapping, and comparing count with the
        // remainder avoids an overflowing offset + count. It also bounds the allocation below by
        // the file size.
        if (!ok_ || offset > size_ || count > size_ - offset) {
            return {};
        }
        std::string out(static_cast<std::size_t>(count), '\0');
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(out.data(), static_cast<std::streamsize>(count));
        // A failed read leaves the stream in its failed state, so later reads come back empty too.
        return in_ ? out : std::string();
    }

  private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
    bool ok_ = false;
};

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

std::optional<Directory> find_directory(File& file) {
    // The end record is followed by a comment of at most 0xFFFF bytes, so its signature must start
    // within this tail.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file.size(), END_SIZE + 0xFFFF);
    const std::string tail = file.read(file.size() - tail_size, tail_size);
    if (tail.size() < END_SIZE) {
        return std::nullopt;
    }
    // Scans backwards, so the signature nearest the end of the file wins. With a tail of exactly
    // 22 bytes, only position 0 is tried.
    for (std::size_t at = tail.size() - END_SIZE + 1; at-- > 0;) {
        if (little(tail, at, 4) != END_SIGNATURE) {
            continue;
        }
        Directory found{little(tail, at + 16, 4), little(tail, at + 12, 4),
                        little(tail, at + 10, 2)};
        const std::uint64_t end_at = file.size() - tail_size + at;
        // A ZIP64 locator takes the 20 bytes right before the end record. When it is present, the
        // 64-bit values replace all three short ones, and a broken ZIP64 record fails the whole
        // lookup rather than falling back to them.
        if (end_at >= 20) {
            const std::string locator = file.read(end_at - 20, 20);
            if (!locator.empty() && little(locator, 0, 4) == ZIP64_LOCATOR_SIGNATURE) {
                const std::string end64 = file.read(little(locator, 8, 8), 56);
                if (end64.empty() || little(end64, 0, 4) != ZIP64_END_SIGNATURE) {
                    return std::nullopt;
                }
                found = {little(end64, 48, 8), little(end64, 40, 8), little(end64, 32, 8)};
            }
        }
        return found;
    }
    return std::nullopt;
}

// Half-open byte range from the local header to the end of the compressed data; index keeps the
// central-directory position once the spans are sorted.
struct Span {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::size_t index = 0;
};

// The three vectors run in parallel, one element per central-directory entry.
struct Layout {
    std::vector<std::string> names;
    std::vector<Span> spans;
    std::vector<bool> bad;  // lies outside the archive's data
};

// The ZIP64 field holds, in this order, only the values marked as too large in the entry.
void read_zip64_extra(const std::string& central, std::size_t extra_at, std::size_t extra_length,
                      std::uint64_t uncompressed, std::uint64_t& compressed, std::uint64_t& local) {
    for (std::size_t e = extra_at; e + 4 <= extra_at + extra_length;) {
        const std::uint64_t id = little(central, e, 2);
        const std::size_t length = little(central, e + 2, 2);
        if (id == 1) {
            std::size_t field = e + 4;
            // small is a copy, so the mark is still tested correctly when the same variable is
            // passed as value.
            auto next = [&](std::uint64_t& value, std::uint64_t small) {
                if (small == ZIP64_MARK && field + 8 <= e + 4 + length) {
                    value = little(central, field, 8);
                    field += 8;
                }
            };
            // The uncompressed size is not needed, but its 8 bytes must be stepped over when it is
            // marked. With it and local marked, local is read from the second 8 bytes.
            std::uint64_t ignored = uncompressed;
            next(ignored, uncompressed);
            next(compressed, compressed);
            next(local, local);
        }
        e += 4 + length;
    }
}

std::optional<Layout> read_layout(const fs::path& archive) {
    File file(archive);
    if (!file.ok()) {
        return std::nullopt;
    }
    const std::optional<Directory> directory = find_directory(file);
    if (!directory || directory->offset > file.size() ||
        directory->size > file.size() - directory->offset) {
        return std::nullopt;
    }
    const std::string central = file.read(directory->offset, directory->size);
    Layout layout;
    std::vector<Span>& spans = layout.spans;
    std::vector<bool>& bad = layout.bad;
    std::size_t at = 0;
    // An inflated entry count cannot keep this running, because the loop gives up once the
    // directory bytes are used up.
    for (std::uint64_t i = 0; i < directory->entries; ++i) {
        if (at + CENTRAL_SIZE > central.size() || little(central, at, 4) != CENTRAL_SIGNATURE) {
            return std::nullopt;
        }
        std::uint64_t compressed = little(central, at + 20, 4);
        const std::uint64_t uncompressed = little(central, at + 24, 4);
        const std::size_t name_length = little(central, at + 28, 2);
        const std::size_t extra_length = little(central, at + 30, 2);
        const std::size_t comment_length = little(central, at + 32, 2);
        std::uint64_t local = little(central, at + 42, 4);
        const std::size_t extra_at = at + CENTRAL_SIZE + name_length;
        if (extra_at + extra_length + comment_length > central.size()) {
            return std::nullopt;
        }
        layout.names.push_back(central.substr(at + CENTRAL_SIZE, name_length));
        read_zip64_extra(central, extra_at, extra_length, uncompressed, compressed, local);
        at = extra_at + extra_length + comment_length;

        // Starts out empty, and stays so when no local header can be read at that offset.
        Span span{local, local, static_cast<std::size_t>(i)};
        const std::string header = file.read(local, LOCAL_SIZE);
        bool inside = !header.empty() && little(header, 0, 4) == LOCAL_SIGNATURE;
        if (inside) {
            // The lengths come from the local header, whose extra field may differ from the
            // central one. A header at 100 with an 8-byte name and no extra puts the data at 138;
            // 50 compressed bytes then end at 188.
            const std::uint64_t data =
                local + LOCAL_SIZE + little(header, 26, 2) + little(header, 28, 2);
            span.end = data + compressed;
            // The first comparison catches a huge compressed size that wrapped the sum around.
            inside = span.end >= data && span.end <= directory->offset;
        }
        spans.push_back(span);
        bad.push_back(!inside);
    }
    return layout;
}

}  // namespace

std::optional<std::size_t> first_overlapping_member(const fs::path& archive) {
    std::optional<Layout> layout = read_layout(archive);
    if (!layout) {
        return std::nullopt;
    }
    std::vector<bool>& bad = layout->bad;
    std::vector<Span> sorted = layout->spans;
    std::sort(sorted.begin(), sorted.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    const Span* furthest = nullptr;
    for (const Span& span : sorted) {
        // Comparing with the span that reaches furthest, not just the previous one, finds a small
        // member nested in a long one. For [0,100), [60,160) and [160,200) the first two are
        // marked; the third only touches and stays unmarked.
        if (furthest != nullptr && span.begin < furthest->end) {
            bad[span.index] = true;
            bad[furthest->index] = true;
        }
        if (furthest == nullptr || span.end > furthest->end) {
            furthest = &span;
        }
    }
    // bad is in central-directory order, not sorted order, so this finds the lowest index.
    const auto first = std::find(bad.begin(), bad.end(), true);
    if (first == bad.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(first - bad.begin());
}

std::optional<std::string> first_repeated_name(const fs::path& archive) {
    const std::optional<Layout> layout = read_layout(archive);
    if (!layout) {
        return std::nullopt;
    }
    std::vector<std::string> seen = layout->names;
    // Names are compared byte for byte with those before them: "a", "b", "a" stops at the third
    // entry.
    for (std::size_t i = 0; i < layout->names.size(); ++i) {
        if (std::count(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(i),
                       layout->names[i]) > 0) {
            return layout->names[i];
        }
    }
    return std::nullopt;
}

bool is_ole_compound_file(const fs::path& file) {
    static constexpr unsigned char SIGNATURE[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::ifstream in(file, std::ios::binary);
    char head[sizeof SIGNATURE] = {};
    in.read(head, sizeof head);
    // A file that cannot be opened or is shorter than the signature fails the read and gives
    // false.
    return in &&
           std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), head,
                      [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

}  // namespace travik

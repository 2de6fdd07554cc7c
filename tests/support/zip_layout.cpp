/*
 * Reads the raw records of a ZIP archive and reports oddities as strings, and also builds archives
 * whose stored members nest in each other. The check starts from the end of central directory
 * record, because that gives the place and size of the central headers; it then walks those
 * headers and compares each member that needs no ZIP64 with its local header. One stream serves
 * every read, so read_range sets its position each time. The builder works from the innermost
 * member outwards, then writes a directory whose offsets point into the nested data.
 */
#include "tests/support/zip_layout.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace travik::testing {

namespace {

// Builds the value by shifting, so the host's byte order does not matter: the bytes 21 00 read
// with width 2 give 0x21. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended. Nothing is checked here, so the caller must know that at + width lies within
// bytes.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

std::string read_range(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // An earlier read past the end of the file leaves failbit set, and seekg would then not move
    // the stream.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A range that runs past the end of the file comes back shorter, which a caller can tell from
    // its size.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Whether an extra-field block holds a ZIP64 record (header id 0x0001).
bool has_zip64_extra(std::string_view extra) {
    std::size_t at = 0;
    // Each record is a 2-byte id, a 2-byte size and that many bytes of data. A size that
    // overshoots the block moves at beyond its end, which ends the loop.
    while (at + 4 <= extra.size()) {
        const std::uint64_t id = little_endian(extra, at, 2);
        const std::uint64_t size = little_endian(extra, at + 2, 2);
        if (id == 0x0001) {
            return true;
        }
        at += 4 + static_cast<std::size_t>(size);
    }
    return false;
}

// A 32-bit size or offset with all bits set says that the real value is in a ZIP64 record.
constexpr std::uint64_t FULL32 = 0xFFFFFFFF;

struct CentralDirectory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The end of central directory record, and the ZIP64 one when there is one.
std::optional<CentralDirectory> find_directory(std::ifstream& in,
                                               std::vector<std::string>& problems) {
    in.seekg(0, std::ios::end);
    const auto file_size = static_cast<std::uint64_t>(in.tellg());
    // The record takes 22 bytes and a comment of at most 65535 may follow it, so it must start
    // within this tail. A smaller file is read whole.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
    const std::string tail = read_range(in, file_size - tail_size, tail_size);
    const std::size_t end_at = tail.rfind("PK\x05\x06");
    // The last signature decides: if fewer than 22 bytes are left from there, no earlier one is
    // tried.
    if (end_at == std::string::npos || end_at + 22 > tail.size()) {
        return std::nullopt;
    }
    CentralDirectory directory{little_endian(tail, end_at + 10, 2),
                               little_endian(tail, end_at + 12, 4),
                               little_endian(tail, end_at + 16, 4)};
    // A ZIP64 locator takes the 20 bytes just before the record, and the 8 bytes at its offset 8
    // say where the ZIP64 record starts. If no such record is found there, the values of the
    // ordinary one stay.
    if (end_at >= 20 && tail.compare(end_at - 20, 4, "PK\x06\x07") == 0) {
        const std::string record = read_range(in, little_endian(tail, end_at - 20 + 8, 8), 56);
        if (record.size() == 56 && record.compare(0, 4, "PK\x06\x06") == 0) {
            directory = {little_endian(record, 32, 8), little_endian(record, 40, 8),
                         little_endian(record, 48, 8)};
        }
        // Judged by the values in use, so a ZIP64 record counts as needed once the member count,
        // the size or the offset is too large for the ordinary one.
        if (directory.entries <= 0xFFFF && directory.size < FULL32 && directory.offset < FULL32) {
            problems.push_back("ZIP64 end of central directory without need");
        }
    }
    return directory;
}

// One member's central directory header.
struct CentralEntry {
    std::uint64_t version_needed = 0;
    std::uint64_t flags = 0;
    std::uint64_t date = 0;
    std::uint64_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t local_offset = 0;
    std::string name;
    // A view into the string given to read_central_entry, which must outlive this entry.
    std::string_view extra;
    bool needs_zip64() const {
        return compressed == FULL32 || uncompressed == FULL32 || local_offset == FULL32;
    }
};

// Reads the header at `at` and moves `at` past it.
CentralEntry read_central_entry(std::string_view directory, std::size_t& at) {
    CentralEntry entry;
    // The low byte is the version times ten: 20 means 2.0 and 45 means 4.5.
    entry.version_needed = little_endian(directory, at + 6, 2) & 0xFF;
    entry.flags = little_endian(directory, at + 8, 2);
    entry.date = little_endian(directory, at + 14, 2);
    entry.crc = little_endian(directory, at + 16, 4);
    entry.compressed = little_endian(directory, at + 20, 4);
    entry.uncompressed = little_endian(directory, at + 24, 4);
    const auto name_size = static_cast<std::size_t>(little_endian(directory, at + 28, 2));
    const auto extra_size = static_cast<std::size_t>(little_endian(directory, at + 30, 2));
    const auto comment_size = static_cast<std::size_t>(little_endian(directory, at + 32, 2));
    entry.local_offset = little_endian(directory, at + 42, 4);
    entry.name = std::string(directory.substr(at + 46, name_size));
    entry.extra = directory.substr(at + 46 + name_size, extra_size);
    at += 46 + name_size + extra_size + comment_size;
    return entry;
}

using Problem = std::function<void(const std::string&)>;

int this_year() {
    const std::time_t now = std::time(nullptr);
    return std::localtime(&now)->tm_year + 1900;
}

void check_central_entry(const CentralEntry& entry, int year_now, const Problem& problem) {
    if (has_zip64_extra(entry.extra) && !entry.needs_zip64()) {
        problem("ZIP64 extra field without need");
    }
    // ZIP64 came with version 4.5, so 45 is expected exactly when a field points to a ZIP64
    // record.
    if (entry.version_needed != (entry.needs_zip64() ? 45U : 20U)) {
        problem("version needed " + std::to_string(entry.version_needed));
    }
    if ((entry.flags & 0x08) != 0) {
        problem("data descriptor flag set");
    }
    if (!entry.name.empty() && entry.name.back() == '/') {
        problem("directory entry");
    }
    if (entry.name.find('\\') != std::string::npos) {
        problem("backslash in name");
    }
    // A DOS date packs years since 1980 above bit 9, the month in bits 5 to 8 and the day in bits
    // 0 to 4. 0x21 is thus 1 January 1980, while 0 has month 0 and day 0 and is reported. Five
    // bits cannot hold a day above 31, so the day has no upper check.
    const std::uint64_t year = (entry.date >> 9) + 1980;
    const std::uint64_t month = (entry.date >> 5) & 0x0F;
    const std::uint64_t day = entry.date & 0x1F;
    if (month < 1 || month > 12 || day < 1 || year > static_cast<std::uint64_t>(year_now + 1)) {
        problem("impossible DOS date " + std::to_string(entry.date));
    }
}

// The local header must repeat what the central one says, without a data descriptor.
void check_local_header(std::ifstream& in, const CentralEntry& entry, const Problem& problem) {
    const std::string local = read_range(in, entry.local_offset, 30);
    if (local.size() < 30 || local.compare(0, 4, "PK\x03\x04") != 0) {
        problem("no local header at its offset");
        // Without a header here the other fields would be unrelated bytes, so nothing more is
        // compared.
        return;
    }
    const std::size_t local_name_size = static_cast<std::size_t>(little_endian(local, 26, 2));
    const std::size_t local_extra_size = static_cast<std::size_t>(little_endian(local, 28, 2));
    const std::string local_rest =
        read_range(in, entry.local_offset + 30, local_name_size + local_extra_size);
    if ((little_endian(local, 6, 2) & 0x08) != 0) {
        problem("data descriptor flag set in local header");
    }
    // Members that need ZIP64 do not get here, so 45 is reported too.
    if ((little_endian(local, 4, 2) & 0xFF) != 20) {
        problem("local version needed " + std::to_string(little_endian(local, 4, 2) & 0xFF));
    }
    if (little_endian(local, 14, 4) != entry.crc ||
        little_endian(local, 18, 4) != entry.compressed ||
        little_endian(local, 22, 4) != entry.uncompressed) {
        problem("CRC or sizes missing from local header");
    }
    if (local_rest.substr(0, local_name_size) != entry.name) {
        problem("local header names another member");
    }
    if (has_zip64_extra(std::string_view(local_rest).substr(local_name_size))) {
        problem("ZIP64 extra field in local header without need");
    }
}

}  // namespace

std::vector<std::string> workbook_format_problems(const fs::path& path) {
    std::vector<std::string> problems;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {"cannot open " + path.string()};
    }
    const std::optional<CentralDirectory> found = find_directory(in, problems);
    if (!found) {
        return {"no end of central directory record"};
    }
    const int year_now = this_year();
    const std::string directory = read_range(in, found->offset, found->size);
    std::size_t at = 0;
    std::uint64_t seen = 0;
    // Stops at the first place without a whole header and its signature; the count after the loop
    // then shows that members are missing.
    while (at + 46 <= directory.size() && directory.compare(at, 4, "PK\x01\x02") == 0) {
        ++seen;
        const CentralEntry entry = read_central_entry(directory, at);
        // Holds entry by reference, so it must not be kept beyond this round of the loop.
        const Problem problem = [&](const std::string& what) {
            problems.push_back(entry.name + ": " + what);
        };
        check_central_entry(entry, year_now, problem);
        // With ZIP64 the real offset and sizes are in the ZIP64 record; nothing to compare.
        if (!entry.needs_zip64()) {
            check_local_header(in, entry, problem);
        }
    }
    if (seen != found->entries) {
        problems.push_back("central directory holds " + std::to_string(seen) + " of " +
                           std::to_string(found->entries) + " members");
    }
    return problems;
}

namespace {

// The writing counterpart of the reader above: lowest byte first, with bits beyond the given width
// dropped.
std::string little_endian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// The CRC-32 that ZIP uses, one bit at a time with the reflected polynomial. 0U - (crc & 1U) is
// all ones when the low bit is set and zero otherwise, so the polynomial is applied without a
// branch. Empty data gives 0.
std::uint32_t crc32_of(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

}  // namespace

std::string overlapping_zip(const std::vector<std::string>& names, std::string_view payload) {
    // One stored member's fields, shared by its local header and its central entry.
    auto fields = [](const std::string& data) {
        // These 22 bytes are version 1.0, no flags, method 0 (stored), time 0, the date 1 January
        // 1980, the CRC and the size twice, as stored data has the same size compressed or not.
        return little_endian(10, 2) + little_endian(0, 2) + little_endian(0, 2) +
               little_endian(0, 2) + little_endian(0x21, 2) + little_endian(crc32_of(data), 4) +
               little_endian(data.size(), 4) + little_endian(data.size(), 4);
    };
    // Built from the last member back: each one's data is the next one's header and data.
    std::vector<std::string> datas(names.size());
    std::string inner(payload);
    // With names "a" and "bb" and payload "xyz", "bb" becomes 30 + 2 + 3 = 35 bytes. These are the
    // data of "a", which makes 30 + 1 + 35 = 66 bytes in all, and the offsets below come out as 0
    // and 31. With no names, only the payload is left.
    for (std::size_t i = names.size(); i-- > 0;) {
        datas[i] = inner;
        inner = little_endian(0x04034b50, 4) + fields(datas[i]) +
                little_endian(names[i].size(), 2) + little_endian(0, 2) + names[i] + datas[i];
    }
    const std::string locals = inner;
    std::string central;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        central += little_endian(0x02014b50, 4) + little_endian(20, 2) + fields(datas[i]) +
                   little_endian(names[i].size(), 2) + little_endian(0, 2) + little_endian(0, 2) +
                   little_endian(0, 2) + little_endian(0, 2) + little_endian(0, 4) +
                   little_endian(offset, 4) + names[i];
        offset += 30 + names[i].size();  // the next header starts where this one's data does
    }
    // The directory follows the local part directly, so locals.size() is its offset.
    return locals + central + little_endian(0x06054b50, 4) + little_endian(0, 4) +
           little_endian(names.size(), 2) + little_endian(names.size(), 2) +
           little_endian(central.size(), 4) + little_endian(locals.size(), 4) + little_endian(0, 2);
}

}  // namespace travik::testing

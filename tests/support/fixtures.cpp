/*
 * Makes the inputs that tests run on and reads results back: scratch folders, ZIP archives,
 * minimal workbooks and pictures computed by libvips. Lists of Member tie the archive code
 * together: workbook_members yields one, write_workbook appends to it, write_zip stores it and
 * read_zip returns the same shape. Encoded pictures come back as bytes in a string, so they can
 * become the data of a Member or go straight to write_bytes. Failed archive and file operations
 * throw, while the clean-up of a ScratchDir ignores errors because it runs in a destructor.
 */
#include "tests/support/fixtures.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vips/vips8>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace travik::testing {

ScratchDir::ScratchDir() {
    // Shared by all instances in the process, so two folders made at once differ in name even if
    // random_device repeats a value; the random part separates processes.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            fs::temp_directory_path() /
            ("travik_test_" + std::to_string(rd()) + "_" + std::to_string(counter.fetch_add(1)));
        // False means the name is already taken, which leads to another attempt with a new name.
        // Other failures, such as a missing temporary folder, throw at once.
        if (fs::create_directory(candidate)) {
            // Symbolic links in the temporary path are resolved here, so paths built from path_
            // compare equal to ones the tested code has made canonical.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // This has to come before the increment, since the increment is what opens a subfolder.
        // The add option keeps the permission bits already there.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void write_zip(const fs::path& path, const std::vector<Member>& members) {
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("zip_open failed for " + path.string());
    }
    for (const Member& member : members) {
        // The last argument 0 leaves the bytes owned by members: libzip keeps only a pointer and
        // reads through it in zip_close, so the vector must stay unchanged until then.
        zip_source_t* source =
            zip_source_buffer(archive, member.data.data(), member.data.size(), 0);
        // With the overwrite flag a repeated name replaces the earlier entry instead of failing,
        // so an extra member of write_workbook can stand in for a default one.
        const zip_int64_t index =
            zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive takes over the source only when the add succeeds; after a failure it
            // still belongs to the caller.
            zip_source_free(source);
            throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
        }
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, i, member.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (member.unix_mode) {
            // The Unix mode sits in the upper half of the 32-bit attributes: 0x81A4, a regular
            // file with mode 0644, is stored as 0x81A40000.
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(*member.unix_mode) << 16);
        }
    }
    // Compression and writing happen here, not in the loop. A failed close leaves the archive
    // open, so it must be discarded, and the message is copied first because its text belongs to
    // the archive.
    if (zip_close(archive) != 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("zip_close: " + message);
    }
}

std::vector<Member> workbook_members() {
    // The strings are inline and there are no styles, so no further parts are needed. The png and
    // jpeg defaults in the content types let pictures be added without an override of their own.
    return {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Default Extension="jpeg" ContentType="image/jpeg"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1"><v>42</v></c><c r="B1" t="inlineStr"><is><t>Travik</t></is></c></row><row r="2"><c r="A2"><v>3.5</v></c></row></sheetData></worksheet>)"},
    };
}

void write_workbook(const fs::path& path, const std::vector<Member>& extra) {
    std::vector<Member> members = workbook_members();
    members.insert(members.end(), extra.begin(), extra.end());
    write_zip(path, members);
}

std::vector<Member> read_zip(const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::vector<Member> out;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_index(archive, index, 0, &st);
        Member member;
        member.name = st.name;
        member.deflate = st.comp_method == ZIP_CM_DEFLATE;
        // st.size is the uncompressed size, which is also what zip_fread delivers, so data comes
        // back as it was before compression.
        member.data.resize(static_cast<std::size_t>(st.size));
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        if (file == nullptr) {
            zip_discard(archive);
            throw std::runtime_error("cannot read member " + member.name);
        }
        zip_int64_t got = zip_fread(file, member.data.data(), st.size);
        zip_fclose(file);
        if (got != static_cast<zip_int64_t>(st.size)) {
            zip_discard(archive);
            throw std::runtime_error("short read of member " + member.name);
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes);
        // A mode of zero counts as none, so a member written with unix_mode 0 reads back with the
        // field empty.
        if ((attributes >> 16) != 0) {
            member.unix_mode = attributes >> 16;
        }
        out.push_back(std::move(member));
    }
    // Discarding closes the archive without writing. The names and data in out are copies and
    // outlive it.
    zip_discard(archive);
    return out;
}

std::string read_bytes(const fs::path& path) {
    // Binary mode stops Windows from translating line ends, which would change archive and picture
    // bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream buffer;
    // For an empty file this inserts nothing and sets the fail bit of buffer, yet str() still
    // gives the empty string wanted.
    buffer << in.rdbuf();
    return buffer.str();
}

void write_bytes(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // One check after the write also covers a failed open, because the stream stays in its failed
    // state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

namespace {

// A bottom-up 24-bit BMP written by hand: libvips cannot write BMP without ImageMagick.
std::string encode_bmp(const vips::VImage& rgb) {
    const int width = rgb.width();
    const int height = rgb.height();
    // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes, and (15 + 3)
    // with the low two bits cleared gives 16.
    const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    const std::size_t pixels = row * static_cast<std::size_t>(height);
    std::string out(54 + pixels, '\0');
    // Stores v in little-endian order, as BMP requires, whatever the byte order of the machine: 54
    // becomes 36 00 00 00 in hexadecimal.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<std::uint32_t>(out.size()));
    // Pixels start after the 14-byte file header and the 40-byte info header. Fields not set here
    // stay zero from the string's construction, which among others means no compression.
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    // A positive height tells readers that the bottom row comes first, which the row loop below
    // has to match.
    put32(22, static_cast<std::uint32_t>(height));
    out[26] = 1;
    out[28] = 24;
    put32(34, static_cast<std::uint32_t>(pixels));
    std::size_t size = 0;
    // Computes the whole picture into one block of unpadded rows. flat owns that block, so it must
    // live as long as data is used.
    const vips::VImage flat = rgb.copy_memory();
    const auto* data = static_cast<const unsigned char*>(flat.data());
    (void)size;
    for (int y = 0; y < height; ++y) {
        // File row 0 takes the last picture row: with a height of 10, y = 0 reads row 9 and y = 9
        // reads row 0.
        const unsigned char* src =
            data + static_cast<std::size_t>(height - 1 - y) * static_cast<std::size_t>(width) * 3;
        char* dst = out.data() + 54 + row * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            // BMP stores blue, green, red, so the outer two bands swap places. The padding at the
            // end of the row stays zero.
            dst[x * 3 + 0] = static_cast<char>(src[x * 3 + 2]);
            dst[x * 3 + 1] = static_cast<char>(src[x * 3 + 1]);
            dst[x * 3 + 2] = static_cast<char>(src[x * 3 + 0]);
        }
    }
    return out;
}

}  // namespace

std::string make_picture(int width, int height, std::string_view format, int bands) {
    // Smooth gradients plus fine texture: detail that survives resampling and costs bytes.
    vips::VImage xy = vips::VImage::xyz(width, height);
    // Each pixel of xyz holds its own coordinates, column in band 0 and row in band 1, so the
    // formulas below work on whole images without a loop.
    vips::VImage x = xy[0];
    vips::VImage y = xy[1];
    // A ramp across the width plus a ripple of 0 to 22 by row: with width 200, x = 100 and y = 5
    // give 127.5 + 12 = 139.5. Sums above 255 near the right edge are clipped by the cast to
    // bytes.
    vips::VImage r = (x * (255.0 / std::max(1, width))) + (y * 7 % 23);
    vips::VImage g = (y * (255.0 / std::max(1, height))) + (x * 5 % 19);
    // A diagonal ramp that wraps round and so makes hard edges: x + y = 85 gives 255, while 86
    // gives 258 and wraps to 2.
    vips::VImage b = ((x + y) * 3 % 256);
    vips::VImage rgb = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR);
    // The coordinate bands carry no colour meaning, so the result is tagged as sRGB before the
    // grey conversion and the savers see it.
    rgb = rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    vips::VImage image = rgb;
    if (bands == 1) {
        image = rgb.colourspace(VIPS_INTERPRETATION_B_W);
    } else if (bands == 4) {
        // Opacity rises from 0 at the left edge to nearly 255 at the right, so the alpha band
        // holds real variation.
        vips::VImage alpha = (x * (255.0 / std::max(1, width))).cast(VIPS_FORMAT_UCHAR);
        image = rgb.bandjoin(alpha);
    }
    if (format == "bmp") {
        // encode_bmp reads exactly three bytes per pixel, hence rgb rather than image, whatever
        // bands asks for.
        return encode_bmp(rgb);
    }
    const std::string suffix = "." + std::string(format);
    return encode_image(image, suffix.c_str());
}

// A window-like picture: flat panels, a title bar gradient and rows of anti-aliased "text".
vips::VImage make_screenshot_like(int width, int height) {
    using vips::VImage;
    const VImage x = VImage::xyz(width, height).extract_band(0);
    const VImage y = VImage::xyz(width, height).extract_band(1);
    const VImage white = VImage::black(width, height, VImage::option()->set("bands", 3)) + 250;
    // Comparisons in libvips give 0 or 255 per pixel, so masks combine with & and ifthenelse picks
    // by them. For width 400 the panel begins at column 101 and row 41.
    const VImage panel = (x > width / 4) & (y > 40);
    VImage out = panel.ifthenelse(std::vector<double>{236, 240, 247}, white);
    const VImage title = y < 40;
    // The gradient is computed for the whole picture but kept only in rows 0 to 39; at x = 100 it
    // is 65, 94, 182.
    out = title.ifthenelse(VImage::bandjoin({x * 0.05 + 60, x * 0.04 + 90, x * 0.02 + 180}), out);
    const VImage glyphs = (((x % 11) < 6) & ((y % 24) > 8) & ((y % 24) < 18) &
                           (((x / 70 + y / 24) % 5) != 0) & (y > 60)) *
                          1.0;
    const VImage ink = glyphs.gaussblur(0.7);
    out = out * (1 - ink) + ink * std::vector<double>{30, 30, 40};
    return out.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string encode_image(const vips::VImage& image, const char* suffix) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    // The saver allocates the buffer and hands it over, so the bytes are copied out before g_free
    // releases it.
    std::string out(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return out;
}

void corrupt_member(const fs::path& zip_path, std::string_view member_name) {
    // Find the local header of the member and flip a byte of its data.
    std::string bytes = read_bytes(zip_path);
    std::size_t pos = 0;
    // Each ZIP local header opens with this signature. The fixed part is 30 bytes long, with the
    // lengths of name and extra field at offsets 26 and 28, low byte first.
    while ((pos = bytes.find("PK\x03\x04", pos)) != std::string::npos) {
        auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
                   (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
        };
        const std::size_t name_len = u16(pos + 26);
        const std::size_t extra_len = u16(pos + 28);
        const std::string_view name(bytes.data() + pos + 30, name_len);
        if (name == member_name) {
            // The data follows the name and the extra field. The member must hold at least one
            // byte, or this offset points past it.
            const std::size_t data = pos + 30 + name_len + extra_len;
            // Flipping one bit keeps the file length and every offset intact, so the archive still
            // opens and only this member is damaged.
            bytes[data] = static_cast<char>(bytes[data] ^ 0x01);
            write_bytes(zip_path, bytes);
            return;
        }
        pos += 4;
    }
    throw std::runtime_error("member not found: " + std::string(member_name));
}

bool has_entry_with_prefix(const fs::path& folder, std::string_view prefix) {
    // A folder that cannot be opened gives an empty iteration, and so false, instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

#ifndef _WIN32
fs::path unwritable_folder(const fs::path& scratch) {
    fs::path folder = "/proc/self";
    if (geteuid() != 0) {
        folder = scratch / "read-only";
        fs::create_directories(folder);
        // This replaces the permissions, which removes the write bit; read and execute stay so
        // that the folder can still be listed and entered.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    // The premise, tried rather than assumed: no file can be made there.
    const fs::path probe = folder / "probe.tmp";
    // The temporary stream is closed at the end of this condition, before the probe is removed.
    if (std::ofstream(probe).is_open()) {
        std::error_code ec;
        fs::remove(probe, ec);
        return {};
    }
    return folder;
}
#endif

}  // namespace travik::testing

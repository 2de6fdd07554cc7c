/*
 * Runs the whole life of a workbook archive against real files: reading it, testing its integrity,
 * extracting it and packing it again. Helpers at the top turn exceptions and folder contents into
 * plain strings, so a test can compare an error message and prove that nothing else was written.
 * Other helpers patch header fields or data bytes in a finished ZIP, so they run after write_zip
 * and before the ZipReader that is meant to see the damage. The packing tests then go from a
 * folder through repack_excel to read_zip, which gives back the members for comparison with their
 * source.
 */
#include "shrink/archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <system_error>

#include "shrink/errors.h"
#include "shrink/pool.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::Member;
using testing::read_bytes;
using testing::read_zip;
using testing::ScratchDir;
using testing::write_bytes;
using testing::write_zip;

// The message of the ArchiveError that action throws; fails the test when it throws none.
std::string archive_error_of(const std::function<void()>& action) {
    // Exceptions of other types are not caught and reach GoogleTest, which reports them as
    // failures of the test.
    try {
        action();
    } catch (const ArchiveError& error) {
        return error.what();
    }
    // ADD_FAILURE records the failure and carries on, since a function that returns a value cannot
    // use FAIL. The empty string then also fails callers that ask for a non-empty message.
    ADD_FAILURE() << "no ArchiveError";
    return {};
}

// Every file and folder under folder, as relative paths with "/".
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> names;
    // A missing folder gives the same empty list as an empty one, so a test that cares about the
    // difference has to check fs::exists itself.
    if (!fs::exists(folder)) {
        return names;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // generic_string writes "/" on Windows too, so one expected list serves every platform.
        // The trailing "/" tells a folder from a file of the same name.
        names.push_back(entry.path().lexically_relative(folder).generic_string() +
                        (entry.is_directory() ? "/" : ""));
    }
    // Directory iteration has no promised order, so the names are sorted to make lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads four bytes, low byte first: 0A 00 00 00 gives 10. The caller must make sure that at + 3 is
// inside the string, and masks with 0xFFFF when the field has two bytes.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Without the step through unsigned char a byte of 0x80 or more would turn negative and
        // set the bits above it.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// The reverse of read_u32. It overwrites bytes in place and never changes the length, so the
// offsets recorded elsewhere in the archive stay valid.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Rewrites the uncompressed size that a member declares, in its local header and in the
// central directory alike, so the archive stays consistent but lies about that member.
void set_declared_size(const fs::path& zip_path, const std::string& member, std::uint32_t size) {
    std::string bytes = read_bytes(zip_path);
    // Goes through the headers of one kind by their signature and changes the first whose name
    // matches. The offsets are parameters because local and central headers lay out the same
    // fields differently.
    auto patch = [&](const char* signature, std::size_t name_length_at, std::size_t name_at,
                     std::size_t size_at) {
        for (std::size_t pos = bytes.find(signature, 0, 4); pos != std::string::npos;
             pos = bytes.find(signature, pos + 4, 4)) {
            // The name length has two bytes, so the upper half of the four bytes read is masked
            // off.
            const std::size_t length = read_u32(bytes, pos + name_length_at) & 0xFFFF;
            // Compares the full stored name with the full member name, so "a.xml" does not match a
            // longer name that begins with it.
            if (bytes.compare(pos + name_at, length, member) == 0) {
                put_u32(bytes, pos + size_at, size);
                return;
            }
        }
        FAIL() << "member not found: " << member;
    };
    // In a local header the name length is at 26, the name at 30 and the uncompressed size at 22.
    patch("PK\x03\x04", 26, 30, 22);
    // A central header has the same three fields at 28, 46 and 24. Changing one header alone would
    // make the two disagree, which is a different fault from the one wanted.
    patch("PK\x01\x02", 28, 46, 24);
    write_bytes(zip_path, bytes);
}

std::string random_bytes(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failing test can be repeated
    // with the same bytes. Such data hardly compresses, so its deflated form stays about as long
    // as the input.
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return bytes;
}

// Unix modes in octal: the leading 0100000 marks a regular file and 0120000 a symbolic link, and
// the last three digits are the permissions.
constexpr std::uint32_t REGULAR_FILE = 0100644;
constexpr std::uint32_t SYMBOLIC_LINK = 0120777;

// ---- extraction ----

struct RefusedCase {
    const char* label;
    Member member;
    // The complete expected message, with the member name exactly as stored and not as a
    // cleaned-up path.
    std::string message;
};

TEST(safe_extract_excel, refuses_unsafe_members_and_writes_nothing) {
    // Backslashes and drive letters are refused on every system, not just on Windows, so the
    // outcome does not depend on where the test runs. A link is refused for its type alone, even
    // when its target stays inside the folder.
    const std::vector<RefusedCase> cases = {
        {"parent, last member", {"../evil.txt", "x"}, "Unsafe path in Excel archive: ../evil.txt"},
        {"absolute", {"/etc/x", "x"}, "Unsafe path in Excel archive: /etc/x"},
        {"parent behind a folder",
         {"xl/../../evil.txt", "x"},
         "Unsafe path in Excel archive: xl/../../evil.txt"},
        {"backslash parent", {"..\\evil.txt", "x"}, "Unsafe path in Excel archive: ..\\evil.txt"},
        {"backslash absolute", {"\\evil.txt", "x"}, "Unsafe path in Excel archive: \\evil.txt"},
        {"drive and slash", {"C:/x", "x"}, "Unsafe path in Excel archive: C:/x"},
        {"drive-relative", {"C:x", "x"}, "Unsafe path in Excel archive: C:x"},
        {"directory entry outside",
         {"../outside/", ""},
         "Unsafe path in Excel archive: ../outside/"},
        {"case-only twin of a picture",
         {"XL/media/IMAGE1.PNG", "x"},
         "Unsafe path in Excel archive: XL/media/IMAGE1.PNG"},
        {"alternate data stream",
         {"xl/media/image1.png:hidden", "x"},
         "Unsafe path in Excel archive: xl/media/image1.png:hidden"},
        {"link pointing inside",
         {"xl/media/link.png", "image1.png", false, SYMBOLIC_LINK},
         "Symbolic link is not allowed: xl/media/link.png"},
        {"link folder entry",
         {"xl/linked/", "", false, SYMBOLIC_LINK},
         "Symbolic link is not allowed: xl/linked/"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir scratch;
        std::vector<Member> members = testing::workbook_members();
        // Gives the case-only twin something to collide with: XL/media/IMAGE1.PNG would be the
        // same file as this one where the file system ignores case.
        members.push_back({"xl/media/image1.png", "picture"});
        members.push_back(c.member);  // last, so every other member would already be written
        write_zip(scratch / "in.xlsx", members);
        // Lies one level down so that a "../evil.txt" that got through would land in "deep", still
        // within the scratch folder, where the last check would find it.
        const fs::path destination = scratch / "deep" / "out";
        fs::create_directories(destination);

        const ZipReader archive(scratch / "in.xlsx");
        EXPECT_EQ(archive_error_of([&] { safe_extract_excel(archive, destination); }), c.message);
        // The refused member comes after good ones, so an empty tree means that the names are
        // checked before the first file is written.
        EXPECT_EQ(tree_of(destination), std::vector<std::string>{});
        EXPECT_EQ(tree_of(scratch / "deep"), std::vector<std::string>{"out/"});
    }
}

struct AcceptedCase {
    const char* label;
    Member member;
    std::vector<std::string> tree;  // what the destination holds afterwards
};

TEST(safe_extract_excel, accepts_names_that_stay_inside) {
    // The names are resolved before folders are made: "xl/../docProps/app.xml" creates docProps
    // but no xl, and "xl/../" comes out as the destination itself and adds nothing.
    const std::vector<AcceptedCase> cases = {
        {"parent that comes back",
         {"xl/../docProps/app.xml", "app"},
         {"docProps/", "docProps/app.xml"}},
        {"dot segments", {"./xl/./sheet.xml", "s"}, {"xl/", "xl/sheet.xml"}},
        {"no Unix mode", {"a.xml", "a"}, {"a.xml"}},
        {"regular Unix mode", {"a.xml", "a", true, REGULAR_FILE}, {"a.xml"}},
        {"backslash separators",
         {"xl\\media\\image1.png", "p"},
         {"xl/", "xl/media/", "xl/media/image1.png"}},
        {"directory entry", {"xl/empty/", ""}, {"xl/", "xl/empty/"}},
        {"directory entry for the root", {"xl/../", ""}, {}},
        {"non-ASCII name",
         {"xl/media/图片 1.png", "p"},
         {"xl/", "xl/media/", "xl/media/图片 1.png"}},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir scratch;
        write_zip(scratch / "in.xlsx", {c.member});
        const ZipReader archive(scratch / "in.xlsx");
        // The destination does not exist yet, so extraction also has to create it along with the
        // folders above each member.
        safe_extract_excel(archive, scratch / "out");
        EXPECT_EQ(tree_of(scratch / "out"), c.tree);
    }
}

TEST(safe_extract_excel, extracts_every_member_byte_for_byte) {
    ScratchDir scratch;
    // Holds each byte value once, among them zero, line feed and carriage return, so a write in
    // text mode or a stop at a zero byte would change the result.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) {
        all_bytes.push_back(static_cast<char>(i));
    }
    // The sizes cover the edges of copying in chunks: 3,145,745 bytes end in a partial chunk, and
    // empty.xml has none at all. One member is stored, so both ways of reading are used.
    const std::vector<Member> members = {
        {"[Content_Types].xml", "<Types/>"},
        {"xl/media/image1.png", random_bytes(3 * 1024 * 1024 + 17, 1)},  // several chunks
        {"xl/media/stored.bin", all_bytes, false},
        {"xl/empty.xml", ""},
    };
    write_zip(scratch / "in.xlsx", members);
    const ZipReader archive(scratch / "in.xlsx");
    safe_extract_excel(archive, scratch / "out");
    for (const Member& member : members) {
        SCOPED_TRACE(member.name);
        EXPECT_EQ(read_bytes(scratch / "out" / member.name), member.data);
    }
}

TEST(safe_extract_excel, file_member_that_is_the_destination_itself_fails_before_writing) {
    ScratchDir scratch;
    // "xl/.." resolves to the destination folder, where no file can be written. It comes second,
    // so the missing a.xml shows that it was found before any writing.
    write_zip(scratch / "in.xlsx", {{"a.xml", "a"}, {"xl/..", "x"}});
    const ZipReader archive(scratch / "in.xlsx");
    EXPECT_EQ(archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); }),
              std::generic_category().message(EISDIR) + ": xl/..");
    EXPECT_FALSE(fs::exists(scratch / "out" / "a.xml"));
}

TEST(safe_extract_excel, name_the_file_system_cannot_hold_fails_with_its_message) {
    ScratchDir scratch;
    // 300 characters are more than the 255 that common file systems allow in one name.
    const std::string too_long(300, 'n');
    write_zip(scratch / "in.xlsx", {{"xl/" + too_long + ".xml", "x"}});
    const ZipReader archive(scratch / "in.xlsx");
    const std::string message =
        archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); });
#ifdef _WIN32
    // Windows reports a name past 255 characters as a name it cannot find, in its own words.
    EXPECT_TRUE(message.ends_with(too_long + ".xml")) << message;
#else
    // Only the system's own words are compared; what follows them is left open.
    EXPECT_TRUE(message.starts_with(std::generic_category().message(ENAMETOOLONG))) << message;
#endif
}

TEST(safe_extract_excel, member_longer_than_declared_stops_at_its_declared_size) {
    // A stored and a deflated member take different paths in libzip, and the declared size has to
    // hold for both.
    for (const bool deflate : {true, false}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        ScratchDir scratch;
        write_zip(scratch / "in.xlsx", {{"a.xml", std::string(1000000, 'a'), deflate}});
        // Both headers now say 10 while the data still gives 1,000,000 bytes, as in an archive
        // made to fill a disk.
        set_declared_size(scratch / "in.xlsx", "a.xml", 10);
        const ZipReader archive(scratch / "in.xlsx");
        // The integrity test has to notice the same lie by itself, without extracting anything.
        EXPECT_EQ(test_archive(archive), "a.xml");
        EXPECT_FALSE(
            archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); }).empty());
        // Nothing beyond the declared ten bytes ever reached the disk; the partial file is gone.
        EXPECT_FALSE(fs::exists(scratch / "out" / "a.xml"));
    }
}

TEST(safe_extract_excel, refuses_what_cannot_fit_in_free_space) {
    // The first argument is what is needed and the second what is free. An exact fit, 100 of 100,
    // passes, and one byte more fails.
    EXPECT_NO_THROW(require_free_space(100, 100));
    EXPECT_EQ(archive_error_of([] { require_free_space(101, 100); }),
              std::make_error_code(std::errc::no_space_on_device).message());

    ScratchDir scratch;
    write_zip(scratch / "in.xlsx", {{"a", "12345"}, {"b/", ""}, {"c", std::string(1000, 'c')}});
    // 5 bytes, nothing for the folder entry and 1000 bytes add up to 1005, taken from the declared
    // sizes before any data is read.
    EXPECT_EQ(declared_total_size(ZipReader(scratch / "in.xlsx")), 1005U);
}

// ---- reading and the integrity test ----

// Damage that the CRC must catch: a flipped byte in the middle of the stored data (the deflate
// block header at the start can change without changing what inflates), or a CRC field that
// no longer matches, rewritten in both headers so the archive stays consistent.
enum class Damage { data_byte, crc_field };

void damage_member(const fs::path& zip_path, const std::string& member, Damage damage) {
    std::string bytes = read_bytes(zip_path);
    bool found = false;
    for (std::size_t pos = bytes.find("PK\x03\x04", 0, 4); pos != std::string::npos;
         pos = bytes.find("PK\x03\x04", pos + 4, 4)) {
        // Name and extra field vary in length, so both are needed to find where the data begins.
        const std::size_t name_length = read_u32(bytes, pos + 26) & 0xFFFF;
        const std::size_t extra_length = read_u32(bytes, pos + 28) & 0xFFFF;
        // Other members are passed over. The loop does not stop at a match, so a name that occurs
        // twice would be damaged twice.
        if (bytes.compare(pos + 30, name_length, member) != 0) {
            continue;
        }
        found = true;
        if (damage == Damage::data_byte) {
            const std::size_t data = pos + 30 + name_length + extra_length;
            // Offset 18 holds the compressed size; a stored member of 5000 bytes is changed at
            // byte 2500 of its data. XOR with 0x10 flips one bit, so the byte is sure to differ.
            bytes[data + read_u32(bytes, pos + 18) / 2] ^= 0x10;
        } else {
            // The CRC sits at 14 here and at 16 in the central header. Both get the same XOR, so
            // equal values stay equal and yet no longer fit the data.
            put_u32(bytes, pos + 14, read_u32(bytes, pos + 14) ^ 0x01010101);
        }
    }
    // Flipping a data byte needs no change in the central directory, since the sizes and the
    // recorded CRC stay as they were.
    if (damage == Damage::crc_field) {
        for (std::size_t pos = bytes.find("PK\x01\x02", 0, 4); pos != std::string::npos;
             pos = bytes.find("PK\x01\x02", pos + 4, 4)) {
            const std::size_t name_length = read_u32(bytes, pos + 28) & 0xFFFF;
            if (bytes.compare(pos + 46, name_length, member) == 0) {
                put_u32(bytes, pos + 16, read_u32(bytes, pos + 16) ^ 0x01010101);
            }
        }
    }
    // A misspelt member name would otherwise leave the archive whole and make the test fail for a
    // puzzling reason. Nothing is written back in that case.
    ASSERT_TRUE(found) << member;
    write_bytes(zip_path, bytes);
}

TEST(test_archive, names_the_first_member_with_a_bad_crc) {
    for (const bool deflate : {true, false}) {
        for (const Damage damage : {Damage::data_byte, Damage::crc_field}) {
            SCOPED_TRACE(std::string(deflate ? "deflated, " : "stored, ") +
                         (damage == Damage::data_byte ? "data byte" : "CRC field"));
            ScratchDir scratch;
            std::vector<Member> members = testing::workbook_members();
            members.push_back({"xl/media/image1.png", random_bytes(5000, 2), deflate});
            members.push_back({"xl/media/image2.png", random_bytes(5000, 3), deflate});
            write_zip(scratch / "in.xlsx", members);
            // Shows that the archive is good before it is damaged. The reader is a temporary and
            // gone by the next statement, so the file is not held open while damage_member
            // rewrites it.
            EXPECT_EQ(test_archive(ZipReader(scratch / "in.xlsx")), std::nullopt);

            // The later member is damaged first, so the expected answer, image1.png, follows from
            // archive order and not from the order of the damage.
            damage_member(scratch / "in.xlsx", "xl/media/image2.png", damage);
            damage_member(scratch / "in.xlsx", "xl/media/image1.png", damage);
            const ZipReader archive(scratch / "in.xlsx");
            // Gives the member name and a reason, whereas test_archive gives just the name; the
            // two have to agree on the member.
            const std::optional<MemberFailure> failure = find_damaged_member(archive);
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->name, "xl/media/image1.png");
            EXPECT_FALSE(failure->reason.empty());
            EXPECT_EQ(test_archive(archive), "xl/media/image1.png");
            // Extraction itself does not trust the data either.
            EXPECT_FALSE(
                archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); }).empty());
        }
    }
}

// Regression: members sharing one stream passed the test and each was inflated in full, so a
// small file could fill the disk.
TEST(test_archive, refuses_members_whose_data_overlap_before_reading_any) {
    ScratchDir scratch;
    write_bytes(scratch / "bomb.xlsx",
                testing::overlapping_zip({"xl/a.xml", "xl/b.xml", "xl/c.xml"}, "<x/>"));
    const ZipReader archive(scratch / "bomb.xlsx");
    // libzip opens the file and lists three members without complaint, so the refusal has to come
    // from the project's own check.
    ASSERT_EQ(archive.member_names().size(), 3U);  // an archive libzip itself accepts
    const std::optional<MemberFailure> failure = find_damaged_member(archive);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->name, "xl/a.xml");
    // Looks for one word of the reason, which proves that the overlap was the cause and not a bad
    // CRC.
    EXPECT_NE(failure->reason.find("overlaps"), std::string::npos) << failure->reason;
    EXPECT_EQ(test_archive(archive), "xl/a.xml");

    // Members that merely follow one another pass.
    write_zip(scratch / "plain.xlsx", {{"xl/a.xml", "<x/>", false}, {"xl/b.xml", "<y/>", false}});
    // The second member starts where the first one ends. Touching ranges must not count as an
    // overlap, or ordinary archives would be refused.
    EXPECT_EQ(test_archive(ZipReader(scratch / "plain.xlsx")), std::nullopt);
}

TEST(ZipReader, fails_with_libzip_text_on_what_is_not_a_whole_archive) {
    ScratchDir scratch;
    write_bytes(scratch / "text.xlsx", "just some text, certainly not a ZIP archive");
    testing::write_workbook(scratch / "good.xlsx", {{"xl/media/a.png", random_bytes(20000, 4)}});
    const std::string whole = read_bytes(scratch / "good.xlsx");
    // The record that ends a ZIP takes 22 bytes when it has no comment, so cutting 30 removes it
    // and the last 8 bytes of the central directory.
    write_bytes(scratch / "no_end.xlsx", whole.substr(0, whole.size() - 30));
    write_bytes(scratch / "half.xlsx", whole.substr(0, whole.size() / 2));
    write_bytes(scratch / "empty.xlsx", "");
    // missing.xlsx is never created, so the list also covers a file that cannot be opened.
    for (const char* name :
         {"text.xlsx", "no_end.xlsx", "half.xlsx", "empty.xlsx", "missing.xlsx"}) {
        SCOPED_TRACE(name);
        // Constructing the reader is enough to fail; no member has to be read first.
        EXPECT_FALSE(archive_error_of([&] { ZipReader reader(scratch / name); }).empty());
    }
    // The input is only read: even a refused file keeps its bytes and its time.
    EXPECT_EQ(read_bytes(scratch / "half.xlsx"), whole.substr(0, whole.size() / 2));
}

TEST(ZipReader, lists_members_in_central_directory_order) {
    ScratchDir scratch;
    // Neither sorted nor limited to files, so both a sorted list and one without the folder entry
    // would fail.
    write_zip(scratch / "in.xlsx", {{"z.xml", "z"}, {"a.xml", "a"}, {"m/", ""}});
    EXPECT_EQ(ZipReader(scratch / "in.xlsx").member_names(),
              (std::vector<std::string>{"z.xml", "a.xml", "m/"}));
}

// ---- packing ----

TEST(repack_excel, round_trips_a_workbook_byte_for_byte_in_workbook_order) {
    ScratchDir scratch;
    std::vector<Member> members = testing::workbook_members();
    members.push_back({"xl/media/image10.png", random_bytes(200000, 5)});
    // The third value, false, stores this picture uncompressed in the input, while the loop at the
    // end expects each packed member to be deflated.
    members.push_back({"xl/media/image2.png", random_bytes(1000, 6), false});
    members.push_back({"docProps/empty.xml", ""});
    members.push_back({"customXml/item1.__resize_tmp__.xml", "<item/>"});  // a member like any
    // Moves the first part to index 2, so the packer has to bring it forward by name and cannot
    // simply keep the input's order.
    std::swap(members[0], members[2]);  // the input's own order need not lead with content types
    write_zip(scratch / "in.xlsx", members);

    const ZipReader input(scratch / "in.xlsx");
    safe_extract_excel(input, scratch / "work");
    // A folder without files is not a member, so it must not add to the count checked below.
    fs::create_directories(scratch / "work" / "xl" / "empty_folder");
    // What the caller made itself and names is left out; nothing else is.
    write_bytes(scratch / "work" / "xl" / "media" / "image3.__resize_tmp__.png", "half-written");
    fs::create_directories(scratch / "work" / "made");
    write_bytes(scratch / "work" / "made" / "scratch.bin", "the caller's own");
    write_bytes(scratch / "work" / "extra.bin", "added after extraction");
    PackOptions options;
    // One path is a file and the other a folder whose contents go with it. The member in customXml
    // has the same kind of name but is not listed, so it is packed.
    options.leave_out = {scratch / "work" / "xl" / "media" / "image3.__resize_tmp__.png",
                         scratch / "work" / "made"};
    repack_excel(scratch / "work", scratch / "out.xlsx", input.member_names(), options);

    // Content types lead, then the input's order, then what only the folder holds.
    std::vector<Member> expected = {members[2]};
    // Index 2 is already at the front, so the remaining members follow as 0, 1, 3 and onwards.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 2) {
            expected.push_back(members[i]);
        }
    }
    expected.push_back({"extra.bin", "added after extraction"});
    const std::vector<Member> packed = read_zip(scratch / "out.xlsx");
    // Ends the test when the counts differ, because expected is read at the positions of packed.
    ASSERT_EQ(packed.size(), expected.size());
    for (std::size_t i = 0; i < packed.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(packed[i].name, expected[i].name);
        EXPECT_TRUE(packed[i].data == expected[i].data);
        EXPECT_TRUE(packed[i].deflate);
    }
    EXPECT_EQ(testing::workbook_format_problems(scratch / "out.xlsx"), std::vector<std::string>{});
    // The temporary has become the output, so nothing may be left under its name.
    EXPECT_FALSE(fs::exists(temporary_output_path(scratch / "out.xlsx")));
}

// The compressed size of text in a ZIP written by libzip at the given Deflate level.
zip_uint64_t compressed_size_at_level(const fs::path& path, const std::string& text,
                                      zip_uint32_t level) {
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "xl/sheet.xml", source, 0);
    // This only records the wish; compression happens in zip_close, so text has to be alive until
    // then.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, level);
    zip_close(archive);
    archive = zip_open(path_to_utf8(path).c_str(), ZIP_RDONLY, &error);
    zip_stat_t st;
    zip_stat_index(archive, 0, 0, &st);
    zip_discard(archive);
    return st.comp_size;
}

// The general-purpose flags of every local and central header of a ZIP whose data holds no
// header signatures (text only).
std::vector<std::uint32_t> header_flags(const fs::path& path) {
    const std::string bytes = read_bytes(path);
    std::vector<std::uint32_t> flags;
    for (const std::string& signature : {std::string("PK\x03\x04"), std::string("PK\x01\x02")}) {
        // Flags are at offset 6 in a local header, whose third signature byte is 3, and at 8 in a
        // central one.
        const std::size_t offset = signature[2] == 3 ? 6 : 8;
        for (std::size_t at = bytes.find(signature); at != std::string::npos;
             at = bytes.find(signature, at + 4)) {
            // Two spare bytes at the end keep the four-byte read in range, and the mask keeps the
            // two bytes that are the flags.
            flags.push_back(read_u32(bytes + std::string(2, '\0'), at + offset) & 0xFFFF);
        }
    }
    return flags;
}

std::string sheet_text(int rows) {
    std::string text;
    for (int i = 0; i < rows; ++i) {
        // The factor scatters the values, 0, 919, 838 and so on, which repeat after 1000 rows.
        // That leaves enough variety for compression levels to give different sizes.
        text += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i * 7919 % 1000) +
                "</v></c></row>";
    }
    return text;
}

TEST(repack_excel, packs_with_deflate_level_9_no_larger_than_zlib) {
    ScratchDir scratch;
    const std::string text = sheet_text(20000);
    fs::create_directories(scratch / "src" / "xl");
    write_bytes(scratch / "src" / "xl" / "sheet.xml", text);
    repack_excel(scratch / "src", scratch / "out.xlsx");
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(scratch / "out.xlsx").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    zip_stat_t st;
    zip_stat_index(archive, 0, 0, &st);
    zip_discard(archive);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // The two sizes frame the result: at most what zlib needs at level 9, and less than what it
    // needs at level 1.
    EXPECT_LE(st.comp_size, compressed_size_at_level(scratch / "level9.zip", text, 9));
    EXPECT_LT(st.comp_size, compressed_size_at_level(scratch / "level1.zip", text, 1));
    // Bits 1 and 2 as 01, "maximum compression", in the local and the central header alike.
    EXPECT_EQ(header_flags(scratch / "out.xlsx"), (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(testing::workbook_format_problems(scratch / "out.xlsx"), std::vector<std::string>{});
}

// Members deflated in memory (side by side or not, or earlier) and members too large for that,
// which stream through zlib, give one and the same valid workbook.
TEST(repack_excel, same_archive_whatever_deflates_the_members) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src" / "xl" / "media");
    write_bytes(scratch / "src" / "[Content_Types].xml", "<Types/>");
    write_bytes(scratch / "src" / "xl" / "empty.xml", "");
    write_bytes(scratch / "src" / "xl" / "sheet.xml", sheet_text(3000));
    for (int i = 0; i < 12; ++i) {
        write_bytes(scratch / "src" / "xl" / "media" / ("image" + std::to_string(i) + ".bin"),
                    sheet_text(100 + 50 * i));
    }
    PackOptions options;
    // Lowered so that small test files can reach the path for large members: sheet.xml with
    // 109,560 bytes is over it, and the pictures, each below 24,000, are under it.
    options.max_in_memory = 100000;
    std::string large = sheet_text(5000);
    // Shortens the text to 100001 bytes, the smallest size above the limit, so a comparison that
    // is off by one would show.
    large.resize(static_cast<std::size_t>(options.max_in_memory) + 1, 'x');
    write_bytes(scratch / "src" / "xl" / "large.xml", large);

    repack_excel(scratch / "src", scratch / "alone.xlsx", {}, options);
    const std::string alone = read_bytes(scratch / "alone.xlsx");
    EXPECT_EQ(testing::workbook_format_problems(scratch / "alone.xlsx"),
              std::vector<std::string>{});
    const std::vector<Member> members = read_zip(scratch / "alone.xlsx");
    // Twelve pictures and four other files; a lost or doubled member ends the test here.
    ASSERT_EQ(members.size(), 16U);
    for (const Member& m : members) {
        EXPECT_TRUE(m.deflate) << m.name;
        EXPECT_TRUE(m.data == read_bytes(scratch / "src" / m.name)) << m.name;
    }

    WorkerPool pool(4);
    options.pool = &pool;
    repack_excel(scratch / "src", scratch / "pooled.xlsx", {}, options);
    // The source files have not changed since the first run, dates included, so any difference
    // would come from the workers.
    EXPECT_TRUE(read_bytes(scratch / "pooled.xlsx") == alone);

    // Deflated ahead of packing, then one file changes: only the unchanged ones are taken.
    const std::vector<PackEntry> entries = list_pack_entries(scratch / "src");
    MemberPrecompressor ahead(pool, entries, std::uint64_t{1} << 30);
    // Waits for the work on the old contents, so sheet.xml is certain to be deflated in its old
    // form before it is rewritten.
    DeflatedMembers deflated = ahead.finish();
    EXPECT_EQ(deflated.size(), 16U);
    write_bytes(scratch / "src" / "xl" / "sheet.xml", "changed");
    // Copies the time of a file written earlier, so a check that only looks for newer files would
    // take the old data of sheet.xml.
    fs::last_write_time(scratch / "src" / "xl" / "sheet.xml",
                        fs::last_write_time(scratch / "src" / "xl" / "empty.xml"));
    // deflated is passed by address and must outlive the next call. The pool set earlier stays in
    // options, so this run uses workers too.
    options.deflated = &deflated;
    repack_excel(scratch / "src", scratch / "ahead.xlsx", {}, options);
    EXPECT_EQ(testing::workbook_format_problems(scratch / "ahead.xlsx"),
              std::vector<std::string>{});
    for (const Member& m : read_zip(scratch / "ahead.xlsx")) {
        EXPECT_TRUE(m.data == read_bytes(scratch / "src" / m.name)) << m.name;
    }
}

TEST(write_pack_entries, a_file_that_cannot_be_read_fails_with_the_system_message) {
    ScratchDir scratch;
    write_bytes(scratch / "a.xml", "a");
    // Entries are built by hand because listing a folder could not yield gone.xml, a file that
    // does not exist.
    const std::vector<PackEntry> entries = {{"a.xml", scratch / "a.xml"},
                                            {"gone.xml", scratch / "gone.xml"}};
    const std::string expected =
        std::make_error_code(std::errc::no_such_file_or_directory).message() + ": " +
        (scratch / "gone.xml").string();
    WorkerPool pool(3);
    // Both runs must give the same message, so an error raised on a worker has to reach the
    // calling thread unchanged.
    for (WorkerPool* workers : {static_cast<WorkerPool*>(nullptr), &pool}) {
        SCOPED_TRACE(workers == nullptr ? "alone" : "pool");
        EXPECT_EQ(
            archive_error_of([&] { write_pack_entries(entries, scratch / "out.zip", {workers}); }),
            expected);
        EXPECT_FALSE(fs::exists(scratch / "out.zip"));
    }
}

TEST(repack_excel, dates_members_by_file_time_clamped_to_1980) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src");
    write_bytes(scratch / "src" / "old.xml", "old");
    write_bytes(scratch / "src" / "new.xml", "new");
    const auto file_now = fs::file_time_type::clock::now();
#ifdef _WIN32
    // MinGW's C++ library cannot set a time before 1970; 1975 is still before the ZIP epoch.
    constexpr int years_back = 51;
#else
    constexpr int years_back = 60;  // before 1970
#endif
    // Counts years as 365 days and so lands some days late, which does not matter this far before
    // 1980.
    fs::last_write_time(scratch / "src" / "old.xml",
                        file_now - std::chrono::hours(24 * 365 * years_back));
    repack_excel(scratch / "src", scratch / "out.xlsx");

    std::tm dos_epoch{};
    dos_epoch.tm_year = 80;
    dos_epoch.tm_mday = 1;
    // Lets mktime decide whether daylight saving applied, so the expected value suits the time
    // zone of the machine.
    dos_epoch.tm_isdst = -1;
    const std::time_t earliest = std::mktime(&dos_epoch);
    const std::time_t now = std::time(nullptr);

    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(scratch / "out.xlsx").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(archive, "old.xml", 0, &st), 0);
    EXPECT_EQ(st.mtime, earliest);
    ASSERT_EQ(zip_stat(archive, "new.xml", 0, &st), 0);
    // The 5 seconds cover the 2-second steps of ZIP dates and the time spent between writing
    // new.xml and reading the clock.
    EXPECT_LE(std::abs(static_cast<double>(st.mtime - now)), 5.0);  // DOS time counts in 2 s
    zip_discard(archive);
    EXPECT_EQ(testing::workbook_format_problems(scratch / "out.xlsx"), std::vector<std::string>{});
}

TEST(repack_excel, replaces_a_leftover_temporary_and_an_existing_output) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src");
    write_bytes(scratch / "src" / "[Content_Types].xml", "<Types/>");
    write_bytes(scratch / "out.xlsx", "the previous output");
    // The leftover is not a ZIP at all, so packing has to start afresh and not continue with it.
    write_bytes(temporary_output_path(scratch / "out.xlsx"), "left by a failed run");
    EXPECT_EQ(temporary_output_path(scratch / "out.xlsx"), scratch / "out.xlsx.tmp");

    repack_excel(scratch / "src", scratch / "out.xlsx");
    EXPECT_EQ(read_zip(scratch / "out.xlsx").at(0).data, "<Types/>");
    EXPECT_FALSE(fs::exists(scratch / "out.xlsx.tmp"));
    // The full listing also shows that the source folder is left as it was.
    EXPECT_EQ(tree_of(scratch.path()),
              (std::vector<std::string>{"out.xlsx", "src/", "src/[Content_Types].xml"}));
}

TEST(repack_excel, output_failing_its_test_is_left_as_temporary_and_output_untouched) {
    ScratchDir scratch;
    write_zip(scratch / "out.xlsx.tmp", {{"a.xml", random_bytes(3000, 7)}});
    damage_member(scratch / "out.xlsx.tmp", "a.xml", Damage::data_byte);
    // Taken after the damage, so the last check can show that a rejected temporary is kept byte
    // for byte.
    const std::string damaged = read_bytes(scratch / "out.xlsx.tmp");
    write_bytes(scratch / "out.xlsx", "the previous output");

    EXPECT_EQ(
        archive_error_of([&] { test_and_install(scratch / "out.xlsx.tmp", scratch / "out.xlsx"); }),
        "Output archive test failed: a.xml");
    EXPECT_EQ(read_bytes(scratch / "out.xlsx"), "the previous output");
    EXPECT_TRUE(read_bytes(scratch / "out.xlsx.tmp") == damaged);
}

TEST(repack_excel, failures_leave_an_existing_output_untouched) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src");
    write_bytes(scratch / "src" / "a.xml", "a");

    // These traces stay active to the end of the test, so the newest label in a failure message is
    // the one that applies.
    SCOPED_TRACE("output folder missing");
    EXPECT_FALSE(archive_error_of([&] {
                     repack_excel(scratch / "src", scratch / "missing" / "out.xlsx");
                 }).empty());
    // Packing must not create the output's parent folder on its own.
    EXPECT_FALSE(fs::exists(scratch / "missing"));

    SCOPED_TRACE("source folder missing");
    write_bytes(scratch / "out.xlsx", "the previous output");
    EXPECT_FALSE(
        archive_error_of([&] { repack_excel(scratch / "nothing", scratch / "out.xlsx"); }).empty());
    EXPECT_EQ(read_bytes(scratch / "out.xlsx"), "the previous output");

    SCOPED_TRACE("output is a folder");
    // The inner folder makes the target non-empty, so the check below shows that its contents
    // survived too.
    fs::create_directories(scratch / "folder.xlsx" / "inside");
    EXPECT_FALSE(
        archive_error_of([&] { repack_excel(scratch / "src", scratch / "folder.xlsx"); }).empty());
    EXPECT_TRUE(fs::is_directory(scratch / "folder.xlsx" / "inside"));
    EXPECT_EQ(tree_of(scratch.path()),
              (std::vector<std::string>{"folder.xlsx/", "folder.xlsx/inside/", "out.xlsx", "src/",
                                        "src/a.xml"}));
}

// A folder as output fails before its ".tmp" sibling, which may be the user's own file, is
// deleted or written.
TEST(repack_excel, output_that_is_a_folder_fails_before_touching_its_tmp_sibling) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src");
    write_bytes(scratch / "src" / "a.xml", "a");
    fs::create_directories(scratch / "Documents");
    // This is the name that temporary_output_path gives for "Documents", so a packer that cleared
    // its temporary first would destroy this file.
    write_bytes(scratch / "Documents.tmp", "the user's own file");
    const std::string is_a_folder = std::make_error_code(std::errc::is_a_directory).message();

    EXPECT_EQ(archive_error_of([&] { repack_excel(scratch / "src", scratch / "Documents"); }),
              is_a_folder + ": " + (scratch / "Documents").string());
    EXPECT_EQ(read_bytes(scratch / "Documents.tmp"), "the user's own file");

    // An empty output stands for the current folder: no "..tmp" appears in it.
    const fs::path before = fs::current_path();
    fs::current_path(scratch.path());
    // Messages are kept in variables while the current folder is changed, so a failed check cannot
    // end the test before it is set back.
    const std::string empty_error =
        archive_error_of([&] { repack_excel(scratch / "src", fs::path()); });
    const std::string dot_error = archive_error_of([&] { repack_excel(scratch / "src", "."); });
    fs::current_path(before);
    // Compares the beginning only, because the path printed after it is not fixed for an empty or
    // "." output.
    EXPECT_EQ(empty_error.substr(0, is_a_folder.size()), is_a_folder);
    EXPECT_EQ(dot_error.substr(0, is_a_folder.size()), is_a_folder);
    EXPECT_EQ(tree_of(scratch.path()),
              (std::vector<std::string>{"Documents.tmp", "Documents/", "src/", "src/a.xml"}));
}

TEST(repack_excel, empty_folder_gives_a_valid_archive_without_members) {
    ScratchDir scratch;
    // Folders alone, two levels deep, so an entry written for a folder would show up in
    // member_names.
    fs::create_directories(scratch / "src" / "only" / "folders");
    repack_excel(scratch / "src", scratch / "out.xlsx");
    const ZipReader packed(scratch / "out.xlsx");
    EXPECT_EQ(packed.member_names(), std::vector<std::string>{});
    EXPECT_EQ(test_archive(packed), std::nullopt);
}

TEST(workbook_format_problems, reports_what_workbook_readers_refuse) {
    ScratchDir scratch;
    // One fault per member: a folder entry, a backslash in a name and a member that is not
    // deflated.
    write_zip(scratch / "bad.zip", {{"xl/", ""}, {"xl\\sheet.xml", "s"}, {"a.bin", "a", false}});
    const std::vector<std::string> problems =
        testing::workbook_format_problems(scratch / "bad.zip");
    auto reported = [&](const std::string& text) {
        // Matches a whole line, so the wording is fixed but its place in the list is not.
        return std::find(problems.begin(), problems.end(), text) != problems.end();
    };
    EXPECT_TRUE(reported("xl/: directory entry"));
    EXPECT_TRUE(reported("xl\\sheet.xml: backslash in name"));
    EXPECT_TRUE(reported("a.bin: version needed 10"));
}

}  // namespace
}  // namespace travik

/*
 * Writes small archives into a scratch folder, damages some of them at byte level, and checks how
 * they are opened, tested and extracted. Edits are made to the file before the ZipReader under
 * test opens it. Extraction is judged by the error text it throws and by what is left on disk,
 * since a refusal over a member's name must come before anything is written. The integrity test is
 * judged by the member it names, which must be the first bad one in archive order, with or without
 * a worker pool.
 */
#include "shrink/archive/read.h"
#include "shrink/archive/write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shrink/errors.h"
#include "shrink/job/pool.h"
#include "tests/shrink/archive/archive_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/zip_layout.h"

namespace travik {
namespace {

// Rewrites the uncompressed size that a member declares, in its local header and in the
// central directory alike, so the archive stays consistent but lies about that member.
void set_declared_size(const fs::path& zip_path, const std::string& member, std::uint32_t size) {
    std::string bytes = read_bytes(zip_path);
    // Each call patches the first header of one kind that carries the name. The lambda returns
    // void because FAIL does a bare return, which compiles only in such a function.
    auto patch = [&](const char* signature, std::size_t name_length_at, std::size_t name_at,
                     std::size_t size_at) {
        for (std::size_t pos = bytes.find(signature, 0, 4); pos != std::string::npos;
             pos = bytes.find(signature, pos + 4, 4)) {
            // The length field is 16 bits wide, so the mask drops the two bytes that read_u32
            // takes from the field after it. compare then tests the whole name, so image1.png does
            // not match image10.png.
            const std::size_t length = read_u32(bytes, pos + name_length_at) & 0xFFFF;
            if (bytes.compare(pos + name_at, length, member) == 0) {
                put_u32(bytes, pos + size_at, size);
                return;
            }
        }
        FAIL() << "member not found: " << member;
    };
    // Offsets count from the signature. A local header has the name length at 26, the name at 30
    // and the uncompressed size at 22; a central directory entry has them at 28, 46 and 24. The
    // CRC and the compressed size keep their values.
    patch("PK\x03\x04", 26, 30, 22);
    patch("PK\x01\x02", 28, 46, 24);
    write_bytes(zip_path, bytes);
}

// Unix modes in octal: 0100000 marks a regular file and 0120000 a symbolic link, and the last
// three digits are the permissions.
constexpr std::uint32_t REGULAR_FILE = 0100644;
constexpr std::uint32_t SYMBOLIC_LINK = 0120777;

// ---- extraction ----

struct RefusedCase {
    const char* label;
    Member member;
    std::string message;
};

TEST(safe_extract_excel, refuses_unsafe_members_and_writes_nothing) {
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
        // The ordinary members would extract without trouble, so an empty destination afterwards
        // shows that the bad one stopped them all. The picture added next is what the case-only
        // twin clashes with.
        std::vector<Member> members = testing::workbook_members();
        members.push_back({"xl/media/image1.png", "picture"});
        members.push_back(c.member);  // last, so every other member would already be written
        write_zip(scratch / "in.xlsx", members);
        // With the destination one level down, ../evil.txt would land in deep, where the second
        // tree check would list it. The folder is made beforehand, so out/ is the one entry
        // expected there.
        const fs::path destination = scratch / "deep" / "out";
        fs::create_directories(destination);

        const ZipReader archive(scratch / "in.xlsx");
        EXPECT_EQ(archive_error_of([&] { safe_extract_excel(archive, destination); }), c.message);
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
    // Dot segments are resolved before any folder is made: xl/../docProps/app.xml leaves docProps/
    // and no xl/, and xl/../ leaves nothing at all.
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
        safe_extract_excel(archive, scratch / "out");
        // tree_of gives an empty list for a missing folder too, so the root entry case passes
        // whether or not extraction creates out.
        EXPECT_EQ(tree_of(scratch / "out"), c.tree);
    }
}

TEST(safe_extract_excel, extracts_every_member_byte_for_byte) {
    ScratchDir scratch;
    std::string all_bytes;
    // One of each byte value, so a translation of line ends or a stop at a zero byte would show in
    // the stored member.
    for (int i = 0; i < 256; ++i) {
        all_bytes.push_back(static_cast<char>(i));
    }
    // The picture is 17 bytes longer than 3 MiB, so copying it in power-of-two chunks of 32 bytes
    // or more ends with a partly filled one. The empty member must still produce a file.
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

// Two names for one file (on Windows a short name such as VERYLO~1.PNG and the long name it
// stands for) must fail the extraction, not let the second member overwrite the first.
TEST(safe_extract_excel, a_member_whose_file_exists_already_fails_instead_of_overwriting_it) {
    ScratchDir scratch;
    write_zip(scratch / "in.xlsx", {{"xl/media/image1.png", "the second member"}});
    fs::create_directories(scratch / "out" / "xl" / "media");
    write_bytes(scratch / "out" / "xl" / "media" / "image1.png", "the first member");
    const ZipReader archive(scratch / "in.xlsx");
    // The expected text ends in the member's name, not in a path on disk, so the scratch folder
    // must not appear in it.
    EXPECT_EQ(archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); }),
              std::generic_category().message(EEXIST) + ": xl/media/image1.png");
    EXPECT_EQ(read_bytes(scratch / "out" / "xl" / "media" / "image1.png"), "the first member");
}

TEST(safe_extract_excel, file_member_that_is_the_destination_itself_fails_before_writing) {
    ScratchDir scratch;
    // xl/.. resolves to the destination folder but has no trailing slash, so it counts as a file,
    // hence EISDIR. a.xml comes before it, so its absence afterwards shows that names are checked
    // before any file is written.
    write_zip(scratch / "in.xlsx", {{"a.xml", "a"}, {"xl/..", "x"}});
    const ZipReader archive(scratch / "in.xlsx");
    EXPECT_EQ(archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); }),
              std::generic_category().message(EISDIR) + ": xl/..");
    EXPECT_FALSE(fs::exists(scratch / "out" / "a.xml"));
}

// Regression: the second of "xl/media/a" and "xl/media/a/b.png" failed half-way through the
// extraction, with the temporary folder's path in the message.
TEST(safe_extract_excel, file_and_folder_of_one_name_fail_before_writing) {
    // Both orders are tried because the clash shows up at whichever name comes second, and that is
    // the one reported.
    const std::vector<std::pair<std::vector<Member>, std::string>> cases = {
        {{{"a.xml", "a"}, {"xl/media/a", "x"}, {"xl/media/a/b.png", "y"}}, "xl/media/a/b.png"},
        {{{"a.xml", "a"}, {"xl/media/a/b.png", "y"}, {"xl/media/a", "x"}}, "xl/media/a"},
    };
    for (const auto& [members, refused] : cases) {
        SCOPED_TRACE(refused);
        ScratchDir scratch;
        write_zip(scratch / "in.xlsx", members);
        const ZipReader archive(scratch / "in.xlsx");
        EXPECT_EQ(archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); }),
                  "File and folder of the same name in Excel archive: " + refused);
        EXPECT_FALSE(fs::exists(scratch / "out" / "a.xml"));
    }
}

TEST(safe_extract_excel, name_the_file_system_cannot_hold_fails_with_its_message) {
    ScratchDir scratch;
    // With its extension the file name is 304 bytes long, above the 255 that common file systems
    // allow for one name.
    const std::string too_long(300, 'n');
    write_zip(scratch / "in.xlsx", {{"xl/" + too_long + ".xml", "x"}});
    const ZipReader archive(scratch / "in.xlsx");
    const std::string message =
        archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); });
#ifdef _WIN32
    // Windows reports a name past 255 characters as a name it cannot find, in its own words.
    EXPECT_TRUE(message.ends_with(too_long + ".xml")) << message;
#else
    EXPECT_TRUE(message.starts_with(std::generic_category().message(ENAMETOOLONG))) << message;
#endif
}

TEST(safe_extract_excel, member_longer_than_declared_stops_at_its_declared_size) {
    for (const bool deflate : {true, false}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        ScratchDir scratch;
        write_zip(scratch / "in.xlsx", {{"a.xml", std::string(1000000, 'a'), deflate}});
        // Only the declared size changes, from 1000000 to 10; the data and the CRC stay as they
        // were. Extraction that followed the stream instead would write 100000 times what was
        // declared.
        set_declared_size(scratch / "in.xlsx", "a.xml", 10);
        const ZipReader archive(scratch / "in.xlsx");
        EXPECT_EQ(test_archive(archive), "a.xml");
        EXPECT_FALSE(
            archive_error_of([&] { safe_extract_excel(archive, scratch / "out"); }).empty());
        // Nothing beyond the declared ten bytes ever reached the disk; the partial file is gone.
        EXPECT_FALSE(fs::exists(scratch / "out" / "a.xml"));
    }
}

TEST(safe_extract_excel, refuses_what_cannot_fit_in_free_space) {
    // The bytes needed come first, the bytes free second. An exact fit passes, and one byte more
    // fails with the system's text for a full device.
    EXPECT_NO_THROW(require_free_space(100, 100));
    EXPECT_EQ(archive_error_of([] { require_free_space(101, 100); }),
              std::make_error_code(std::errc::no_space_on_device).message());

    ScratchDir scratch;
    write_zip(scratch / "in.xlsx", {{"a", "12345"}, {"b/", ""}, {"c", std::string(1000, 'c')}});
    // The folder entry adds nothing: 5 + 0 + 1000 = 1005.
    EXPECT_EQ(declared_total_size(ZipReader(scratch / "in.xlsx")), 1005U);
}

// ---- reading and the integrity test ----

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
            // The intact archive must pass first, so that the failure below can only come from the
            // damage.
            EXPECT_EQ(test_archive(ZipReader(scratch / "in.xlsx")), std::nullopt);

            // The later member is damaged first, so naming image1.png has to follow archive order,
            // not the order of the edits. In a stored member the flipped byte is the one at offset
            // 2500 of 5000.
            damage_member(scratch / "in.xlsx", "xl/media/image2.png", damage);
            damage_member(scratch / "in.xlsx", "xl/media/image1.png", damage);
            const ZipReader archive(scratch / "in.xlsx");
            const std::optional<MemberFailure> failure = find_damaged_member(archive);
            // Reading through an empty optional is undefined, so the test has to stop here when no
            // damage is found.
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

// Read side by side, each worker through its own reader, the test still names the member that
// comes first in the archive, wherever the damaged ones lie and whoever reads them.
TEST(test_archive, side_by_side_names_the_same_first_damaged_member) {
    std::vector<int> all(30);
    std::iota(all.begin(), all.end(), 0);
    struct Case {
        const char* what;
        std::vector<int> damaged;  // member numbers, of 30
    };
    // Member 6 holds 1000 + 6 * 60000 = 361000 bytes and member 21 only 1000, since 21 % 7 is 0.
    // With several workers the damage in 21 can therefore be found first, yet the answer must
    // still be member 6.
    const Case cases[] = {
        {"none", {}}, {"the first", {0}}, {"the last", {29}}, {"two apart", {21, 6}}, {"all", all},
    };
    WorkerPool four(4);
    WorkerPool one(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        std::vector<Member> members;
        for (int i = 0; i < 30; ++i) {
            // Sizes that differ a lot, so readers finish out of order.
            members.push_back({"xl/media/image" + std::to_string(i) + ".png",
                               random_bytes(static_cast<std::size_t>(1000 + (i % 7) * 60000),
                                            static_cast<unsigned>(i)),
                               i % 2 == 0});
        }
        write_zip(scratch / "in.xlsx", members);
        // In the case that damages all members, i % 3 mixes both kinds of damage in one archive.
        for (const int i : c.damaged) {
            damage_member(scratch / "in.xlsx", members[static_cast<std::size_t>(i)].name,
                          i % 3 == 0 ? Damage::crc_field : Damage::data_byte);
        }
        const ZipReader archive(scratch / "in.xlsx");
        // The run without a pool is the reference that each pool must match, also when nothing is
        // damaged and the answer is empty.
        const std::optional<std::string> alone = test_archive(archive);
        EXPECT_EQ(alone.has_value(), !c.damaged.empty());
        // The braced list needs one type for its elements, hence the cast on nullptr, which stands
        // for no pool.
        for (WorkerPool* pool : {&four, &one, static_cast<WorkerPool*>(nullptr)}) {
            EXPECT_EQ(test_archive(archive, pool), alone);
        }
    }
    // The overlap check still comes before any reading.
    ScratchDir scratch;
    write_bytes(scratch / "bomb.xlsx",
                testing::overlapping_zip({"xl/a.xml", "xl/b.xml", "xl/c.xml"}, "<x/>"));
    EXPECT_EQ(test_archive(ZipReader(scratch / "bomb.xlsx"), &four), "xl/a.xml");
}

// Regression: members sharing one stream passed the test and each was inflated in full, so a
// small file could fill the disk.
TEST(test_archive, refuses_members_whose_data_overlap_before_reading_any) {
    ScratchDir scratch;
    write_bytes(scratch / "bomb.xlsx",
                testing::overlapping_zip({"xl/a.xml", "xl/b.xml", "xl/c.xml"}, "<x/>"));
    const ZipReader archive(scratch / "bomb.xlsx");
    ASSERT_EQ(archive.member_names().size(), 3U);  // an archive libzip itself accepts
    const std::optional<MemberFailure> failure = find_damaged_member(archive);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->name, "xl/a.xml");
    // The reason must mention the overlap because the shared data is intact: reading the members
    // one by one would find no CRC error to report.
    EXPECT_NE(failure->reason.find("overlaps"), std::string::npos) << failure->reason;
    EXPECT_EQ(test_archive(archive), "xl/a.xml");

    // Members that merely follow one another pass.
    write_zip(scratch / "plain.xlsx", {{"xl/a.xml", "<x/>", false}, {"xl/b.xml", "<y/>", false}});
    EXPECT_EQ(test_archive(ZipReader(scratch / "plain.xlsx")), std::nullopt);
}

TEST(ZipReader, fails_with_libzip_text_on_what_is_not_a_whole_archive) {
    ScratchDir scratch;
    write_bytes(scratch / "text.xlsx", "just some text, certainly not a ZIP archive");
    // Random bytes hardly compress, so the file is about 20000 bytes or more and its half ends
    // well before the central directory.
    testing::write_workbook(scratch / "good.xlsx", {{"xl/media/a.png", random_bytes(20000, 4)}});
    const std::string whole = read_bytes(scratch / "good.xlsx");
    // The end record of a ZIP without a comment takes 22 bytes, so cutting 30 removes it and the
    // tail of the central directory.
    write_bytes(scratch / "no_end.xlsx", whole.substr(0, whole.size() - 30));
    write_bytes(scratch / "half.xlsx", whole.substr(0, whole.size() / 2));
    write_bytes(scratch / "empty.xlsx", "");
    // missing.xlsx is never written. Failing to open it must raise ArchiveError as well, since
    // archive_error_of lets other exception types through.
    for (const char* name :
         {"text.xlsx", "no_end.xlsx", "half.xlsx", "empty.xlsx", "missing.xlsx"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(archive_error_of([&] { ZipReader reader(scratch / name); }).empty());
    }
    // The input is only read: even a refused file keeps its bytes and its time.
    EXPECT_EQ(read_bytes(scratch / "half.xlsx"), whole.substr(0, whole.size() / 2));
}

TEST(ZipReader, lists_members_in_central_directory_order) {
    ScratchDir scratch;
    // The order is deliberately unsorted: a reader that sorted its names would give a.xml, m/,
    // z.xml.
    write_zip(scratch / "in.xlsx", {{"z.xml", "z"}, {"a.xml", "a"}, {"m/", ""}});
    EXPECT_EQ(ZipReader(scratch / "in.xlsx").member_names(),
              (std::vector<std::string>{"z.xml", "a.xml", "m/"}));
}

}  // namespace
}  // namespace travik

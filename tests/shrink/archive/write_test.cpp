/*
 * Packs folders into .xlsx files and checks that names, data, order, dates and compression come
 * out right, and that a failed run spares what was there before. A test usually fills a
 * ScratchDir, calls repack_excel or one of its lower steps, then reads the result back through
 * read_zip, libzip or the raw header bytes. PackOptions refers by pointer to the worker pool, the
 * stored names and the members deflated earlier, so those objects have to outlive the repack_excel
 * call that uses them. The failure tests look at the folder tree and the old output afterwards,
 * which is how a stray temporary file shows up.
 */
#include "shrink/archive/read.h"
#include "shrink/archive/write.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "shrink/errors.h"
#include "shrink/job/pool.h"
#include "tests/shrink/archive/archive_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/zip_layout.h"

namespace travik {
namespace {

// ---- packing ----

// A member name as stored, bytes and UTF-8 mark.
struct RawName {
    // Kept unconverted, because a name here may be CP437, GBK or UTF-8 and a conversion would hide
    // the difference under test.
    std::string bytes;
    bool utf8 = false;
    // Compares both fields, so the right bytes under the wrong mark still count as a mismatch when
    // whole vectors are compared.
    friend bool operator==(const RawName&, const RawName&) = default;
};

// Writes members under these exact name bytes, marked UTF-8 or not.
void write_raw_names(const fs::path& path, const std::vector<RawName>& names) {
    int error = 0;
    // ZIP_TRUNCATE drops whatever a file at this path held, so the archive contains just the names
    // given.
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const RawName& name : names) {
        // The name doubles as the member's data, so a test can tell which member ended up in which
        // extracted file. The last argument, 0, leaves the buffer with the caller, and libzip
        // reads it as late as zip_close, so names must stay alive until then.
        zip_source_t* source = zip_source_buffer(archive, name.bytes.data(), name.bytes.size(), 0);
        // zip_file_add returns the new index, which is 0 for the first member, and -1 on failure;
        // hence the check for at least 0. A source that was added belongs to the archive and is
        // not freed here.
        ASSERT_GE(zip_file_add(archive, name.bytes.c_str(), source,
                               name.utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS),
                  0);
    }
    // The file is written at this point, not when members are added. A failing ASSERT leaves this
    // helper but not the calling test, so the caller checks the file itself with raw_names.
    ASSERT_EQ(zip_close(archive), 0);
}

// The names as stored, in archive order; the mark read from the general-purpose flags.
std::vector<RawName> raw_names(const fs::path& path) {
    std::vector<RawName> out;
    // The file is searched directly because libzip would hand back names it had already converted.
    const std::string bytes = read_bytes(path);
    // Central directory headers: PK 1 2, flags at 8, name length at 28, name at 46.
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
         at = bytes.find("PK\x01\x02", at + 4)) {
        // Reads two bytes, low byte first: 00 08 gives 0x0800. Going through unsigned char keeps a
        // byte of 0x80 or more from being sign-extended over the upper bits.
        auto u16 = [&](std::size_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i])) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i + 1])) << 8;
        };
        // Mask 0x0800 is bit 11, the UTF-8 mark. For "[Content_Types].xml" the length field holds
        // 19, so the name is the 19 bytes starting at offset 46.
        out.push_back({bytes.substr(at + 46, u16(28)), (u16(8) & 0x0800U) != 0});
    }
    return out;
}

// Regression: libzip read names without the UTF-8 mark as CP437 ("a\x01.png" left as
// "a\u263A.png") and "\" became "/", so members left under other names than they came with.
TEST(repack_excel, members_leave_under_their_stored_name_bytes) {
    ScratchDir scratch;
    const std::vector<RawName> names = {
        {"[Content_Types].xml", false},
        {"xl/media/a\x01.png", false},
        {"xl\\media\\b.png", false},
        {"xl/media/\xB1\xED.png", false},  // a GBK name, not UTF-8
        // (libzip marks every name that is valid UTF-8 as UTF-8, whatever it was told.)
        {"xl/media/\u56FE.png", true},
    };
    write_raw_names(scratch / "in.xlsx", names);
    // Proves the input before anything is tested with it: if libzip had stored other bytes or
    // another mark, the final comparison would say nothing about packing.
    ASSERT_EQ(raw_names(scratch / "in.xlsx"), names);

    const ZipReader input(scratch / "in.xlsx");
    PackOptions options;
    // Extraction returns the link between the names on disk and the stored ones. The folder alone
    // cannot give it back, since "xl\media\b.png" is by then an ordinary file b.png inside
    // xl/media.
    const StoredNames stored = safe_extract_excel(input, scratch / "work");
    // Only the address is kept, so stored has to stay alive until repack_excel is done.
    options.stored_names = &stored;
    // Extracted under names every system can hold: the CP437 reading, "\" as a separator.
    EXPECT_EQ(read_bytes(scratch / "work" / "xl" / "media" / path_from_utf8("a\u263A.png")),
              names[1].bytes);
    EXPECT_EQ(read_bytes(scratch / "work" / "xl" / "media" / "b.png"), names[2].bytes);
    repack_excel(scratch / "work", scratch / "out.xlsx", input.member_names(), options);

    std::vector<RawName> out = raw_names(scratch / "out.xlsx");
    std::vector<RawName> expected = names;
    // Sorting both sides takes member order out of the comparison, which is about names. The bytes
    // differ from name to name, so sorting by them alone gives one definite order, and the marks
    // are still compared afterwards.
    auto by_bytes = [](const RawName& a, const RawName& b) { return a.bytes < b.bytes; };
    std::sort(out.begin(), out.end(), by_bytes);
    std::sort(expected.begin(), expected.end(), by_bytes);
    EXPECT_EQ(out, expected);
}

TEST(repack_excel, round_trips_a_workbook_byte_for_byte_in_workbook_order) {
    ScratchDir scratch;
    std::vector<Member> members = testing::workbook_members();
    // image10 comes before image2 on purpose: a packer that sorted pictures by number instead of
    // following the input would swap them.
    members.push_back({"xl/media/image10.png", random_bytes(200000, 5)});
    // Stored without compression in the input, yet expected deflated in the output like the rest.
    members.push_back({"xl/media/image2.png", random_bytes(1000, 6), false});
    members.push_back({"docProps/empty.xml", ""});
    members.push_back({"customXml/item1.__resize_tmp__.xml", "<item/>"});  // a member like any
    // After the swap members[2] is the part that came first, which is why the expected list below
    // starts with index 2 and skips it in the loop.
    std::swap(members[0], members[2]);  // the input's own order need not lead with content types
    write_zip(scratch / "in.xlsx", members);

    const ZipReader input(scratch / "in.xlsx");
    safe_extract_excel(input, scratch / "work");
    // An empty folder must leave no trace: the expected list has no "xl/empty_folder/" entry, and
    // the size check would catch one.
    fs::create_directories(scratch / "work" / "xl" / "empty_folder");
    // What the caller made itself and names is left out; nothing else is.
    write_bytes(scratch / "work" / "xl" / "media" / "image3.__resize_tmp__.png", "half-written");
    fs::create_directories(scratch / "work" / "made");
    write_bytes(scratch / "work" / "made" / "scratch.bin", "the caller's own");
    write_bytes(scratch / "work" / "extra.bin", "added after extraction");
    PackOptions options;
    // An entry may be a file or a folder. Naming "made" also keeps out made/scratch.bin, while
    // customXml/item1.__resize_tmp__.xml stays in, because paths decide and not the look of a
    // name.
    options.leave_out = {scratch / "work" / "xl" / "media" / "image3.__resize_tmp__.png",
                         scratch / "work" / "made"};
    repack_excel(scratch / "work", scratch / "out.xlsx", input.member_names(), options);

    // Content types lead, then the input's order, then what only the folder holds.
    std::vector<Member> expected = {members[2]};
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 2) {
            expected.push_back(members[i]);
        }
    }
    // extra.bin is missing from input.member_names(), so it follows the known members.
    expected.push_back({"extra.bin", "added after extraction"});
    const std::vector<Member> packed = read_zip(scratch / "out.xlsx");
    // Has to stop the test on a mismatch, because the loop indexes expected by positions in
    // packed.
    ASSERT_EQ(packed.size(), expected.size());
    for (std::size_t i = 0; i < packed.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(packed[i].name, expected[i].name);
        // Compared inside EXPECT_TRUE so that a failure does not print 200000 bytes of binary
        // data; the trace above already names the member.
        EXPECT_TRUE(packed[i].data == expected[i].data);
        EXPECT_TRUE(packed[i].deflate);
    }
    EXPECT_EQ(testing::workbook_format_problems(scratch / "out.xlsx"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(temporary_output_path(scratch / "out.xlsx")));
}

// The compressed size of text in a ZIP written by libzip at the given Deflate level.
zip_uint64_t compressed_size_at_level(const fs::path& path, const std::string& text,
                                      zip_uint32_t level) {
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // The text is borrowed, not copied, and has to last until zip_close, which does the
    // compressing.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "xl/sheet.xml", source, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, level);
    zip_close(archive);
    // Opened again because the compressed size is read from the finished file. The archive is then
    // discarded, not closed, as there is nothing to write.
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
    // Local headers are collected first, then central ones, so an archive with one member gives
    // two values in that order.
    for (const std::string& signature : {std::string("PK\x03\x04"), std::string("PK\x01\x02")}) {
        // The third signature byte tells the kinds apart: 3 is a local header with its flags at
        // offset 6, 1 a central header with them at offset 8.
        const std::size_t offset = signature[2] == 3 ? 6 : 8;
        for (std::size_t at = bytes.find(signature); at != std::string::npos;
             at = bytes.find(signature, at + 4)) {
            // read_u32 takes four bytes although the flags fill two, so two zero bytes are
            // appended to keep a read near the end of the file in range, and the mask drops the
            // upper half.
            flags.push_back(read_u32(bytes + std::string(2, '\0'), at + offset) & 0xFFFF);
        }
    }
    return flags;
}

// The same rows always give the same text. Row 1 holds 919 and row 2 holds 838, the last three
// digits of 7919 and 15838, so the numbers vary while the markup repeats. The product fits a
// 32-bit int up to about 271,000 rows.
std::string sheet_text(int rows) {
    std::string text;
    for (int i = 0; i < rows; ++i) {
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
    // Equal size is allowed against zlib's level 9, but the result must be strictly smaller than
    // level 1, which shows that strong compression was really used.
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
    // The largest of these has 650 rows of at most 36 bytes, 23,400 at the most, so the pictures
    // stay well under the in-memory limit set below.
    for (int i = 0; i < 12; ++i) {
        write_bytes(scratch / "src" / "xl" / "media" / ("image" + std::to_string(i) + ".bin"),
                    sheet_text(100 + 50 * i));
    }
    PackOptions options;
    options.max_in_memory = 100000;
    std::string large = sheet_text(5000);
    // Cuts the text, which is over 160,000 bytes long, to 100001, one byte past the limit.
    // sheet.xml, at 109,560 bytes, is over it as well.
    large.resize(static_cast<std::size_t>(options.max_in_memory) + 1, 'x');
    write_bytes(scratch / "src" / "xl" / "large.xml", large);

    repack_excel(scratch / "src", scratch / "alone.xlsx", {}, options);
    // This run without a pool is the reference for the pooled run.
    const std::string alone = read_bytes(scratch / "alone.xlsx");
    EXPECT_EQ(testing::workbook_format_problems(scratch / "alone.xlsx"),
              std::vector<std::string>{});
    const std::vector<Member> members = read_zip(scratch / "alone.xlsx");
    // [Content_Types].xml, empty.xml, sheet.xml, large.xml and twelve pictures make 16.
    ASSERT_EQ(members.size(), 16U);
    for (const Member& m : members) {
        EXPECT_TRUE(m.deflate) << m.name;
        EXPECT_TRUE(m.data == read_bytes(scratch / "src" / m.name)) << m.name;
    }

    WorkerPool pool(4);
    options.pool = &pool;
    repack_excel(scratch / "src", scratch / "pooled.xlsx", {}, options);
    // Exact equality means that neither the order in which workers finish nor their number may
    // show in the archive.
    EXPECT_TRUE(read_bytes(scratch / "pooled.xlsx") == alone);

    // Deflated ahead of packing, then one file changes: only the unchanged ones are taken.
    const std::vector<PackEntry> entries = list_pack_entries(scratch / "src");
    MemberPrecompressor precompressor(pool, entries, std::uint64_t{1} << 30);
    // finish must hand over the deflated members before any file changes below. All 16 come back,
    // large.xml included, since max_in_memory is not passed to the precompressor.
    DeflatedMembers deflated = precompressor.finish(true);
    EXPECT_EQ(deflated.size(), 16U);
    write_bytes(scratch / "src" / "xl" / "sheet.xml", "changed");
    // Gives the changed file the time of empty.xml, which was written before it, so the change
    // cannot be recognised by a newer time. Its size does differ, 7 bytes against 109,560.
    fs::last_write_time(scratch / "src" / "xl" / "sheet.xml",
                        fs::last_write_time(scratch / "src" / "xl" / "empty.xml"));
    options.deflated = &deflated;
    repack_excel(scratch / "src", scratch / "ahead.xlsx", {}, options);
    EXPECT_EQ(testing::workbook_format_problems(scratch / "ahead.xlsx"),
              std::vector<std::string>{});
    // Compares with the folder as it is now, so a stale deflated copy of sheet.xml would fail
    // here.
    for (const Member& m : read_zip(scratch / "ahead.xlsx")) {
        EXPECT_TRUE(m.data == read_bytes(scratch / "src" / m.name)) << m.name;
    }
}

TEST(write_pack_entries, a_file_that_cannot_be_read_fails_with_the_system_message) {
    ScratchDir scratch;
    write_bytes(scratch / "a.xml", "a");
    const std::vector<PackEntry> entries = {{"a.xml", scratch / "a.xml"},
                                            {"gone.xml", scratch / "gone.xml"}};
    const std::string expected =
        std::make_error_code(std::errc::no_such_file_or_directory).message() + ": " +
        (scratch / "gone.xml").string();
    WorkerPool pool(3);
    // The cast gives both list elements one type, which the braced list needs for deduction. The
    // same error text is expected with and without workers.
    for (WorkerPool* workers : {static_cast<WorkerPool*>(nullptr), &pool}) {
        SCOPED_TRACE(workers == nullptr ? "alone" : "pool");
        EXPECT_EQ(
            archive_error_of([&] { write_pack_entries(entries, scratch / "out.zip", {workers}); }),
            expected);
        // a.xml is readable and comes first, so this also covers an output that may have been
        // started before the failure.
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
    fs::last_write_time(scratch / "src" / "old.xml",
                        file_now - std::chrono::hours(24 * 365 * years_back));
    repack_excel(scratch / "src", scratch / "out.xlsx");

    std::tm dos_epoch{};
    // tm_year counts from 1900, so 80 is 1980, and the month left at zero is January. mktime reads
    // this as local time, which is how ZIP dates are kept, and -1 lets it work out daylight
    // saving.
    dos_epoch.tm_year = 80;
    dos_epoch.tm_mday = 1;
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
    EXPECT_LE(std::abs(static_cast<double>(st.mtime - now)), 5.0);  // DOS time counts in 2 s
    zip_discard(archive);
    EXPECT_EQ(testing::workbook_format_problems(scratch / "out.xlsx"), std::vector<std::string>{});
}

TEST(repack_excel, replaces_a_leftover_temporary_and_an_existing_output) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src");
    write_bytes(scratch / "src" / "[Content_Types].xml", "<Types/>");
    write_bytes(scratch / "out.xlsx", "the previous output");
    write_bytes(temporary_output_path(scratch / "out.xlsx"), "left by a failed run");
    // Pins the rule that ".tmp" is added after the full name and does not replace the extension.
    EXPECT_EQ(temporary_output_path(scratch / "out.xlsx"), scratch / "out.xlsx.tmp");

    repack_excel(scratch / "src", scratch / "out.xlsx");
    EXPECT_EQ(read_zip(scratch / "out.xlsx").at(0).data, "<Types/>");
    EXPECT_FALSE(fs::exists(scratch / "out.xlsx.tmp"));
    EXPECT_EQ(tree_of(scratch.path()),
              (std::vector<std::string>{"out.xlsx", "src/", "src/[Content_Types].xml"}));
}

TEST(repack_excel, output_failing_its_test_is_left_as_temporary_and_output_untouched) {
    ScratchDir scratch;
    // The temporary is made by hand so that test_and_install is tried alone, with a file known to
    // be bad.
    write_zip(scratch / "out.xlsx.tmp", {{"a.xml", random_bytes(3000, 7)}});
    damage_member(scratch / "out.xlsx.tmp", "a.xml", Damage::data_byte);
    const std::string damaged = read_bytes(scratch / "out.xlsx.tmp");
    write_bytes(scratch / "out.xlsx", "the previous output");

    EXPECT_EQ(
        archive_error_of([&] { test_and_install(scratch / "out.xlsx.tmp", scratch / "out.xlsx"); }),
        "Output archive test failed: a.xml");
    EXPECT_EQ(read_bytes(scratch / "out.xlsx"), "the previous output");
    EXPECT_TRUE(read_bytes(scratch / "out.xlsx.tmp") == damaged);
}

// What the job runs once the archive is written (removing the source) runs once, beside the
// read-back test or after it; its failure comes once the output is in place.
TEST(repack_excel, work_once_written_runs_once_and_fails_after_the_output_is_in_place) {
    WorkerPool pool(4);
    for (WorkerPool* workers : {&pool, static_cast<WorkerPool*>(nullptr)}) {
        SCOPED_TRACE(workers != nullptr ? "four workers" : "no pool");
        ScratchDir scratch;
        fs::create_directories(scratch / "src" / "xl");
        write_bytes(scratch / "src" / "[Content_Types].xml", "<Types/>");
        write_bytes(scratch / "src" / "xl" / "big.bin", random_bytes(3u << 20, 5));
        write_bytes(scratch / "out.xlsx", "the previous output");
        PackOptions options;
        options.pool = workers;
        int runs = 0;
        // Deleting the source here proves that nothing needs it once the archive is written. runs
        // is looked at after repack_excel has returned, so the work has to be finished by then.
        options.once_written = [&] {
            ++runs;
            fs::remove_all(scratch / "src");
        };
        repack_excel(scratch / "src", scratch / "out.xlsx", {}, options);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(read_zip(scratch / "out.xlsx").size(), 2U);
        EXPECT_EQ(tree_of(scratch.path()), std::vector<std::string>{"out.xlsx"});

        fs::create_directories(scratch / "src");
        write_bytes(scratch / "src" / "a.xml", "<a/>");
        options.once_written = [] { throw ArchiveError("could not remove"); };
        EXPECT_EQ(archive_error_of(
                      [&] { repack_excel(scratch / "src", scratch / "out.xlsx", {}, options); }),
                  "could not remove");
        // The exception does not mean the old output survived: the new archive with a.xml has
        // already replaced the one with two members.
        EXPECT_EQ(read_zip(scratch / "out.xlsx").at(0).data, "<a/>");
        EXPECT_FALSE(fs::exists(scratch / "out.xlsx.tmp"));
    }
}

TEST(repack_excel, failures_leave_an_existing_output_untouched) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src");
    write_bytes(scratch / "src" / "a.xml", "a");

    // The traces pile up until the test ends, so a failure in a later stage prints the earlier
    // labels too; the newest one is the stage that failed.
    SCOPED_TRACE("output folder missing");
    EXPECT_FALSE(archive_error_of([&] {
                     repack_excel(scratch / "src", scratch / "missing" / "out.xlsx");
                 }).empty());
    EXPECT_FALSE(fs::exists(scratch / "missing"));

    SCOPED_TRACE("source folder missing");
    write_bytes(scratch / "out.xlsx", "the previous output");
    EXPECT_FALSE(
        archive_error_of([&] { repack_excel(scratch / "nothing", scratch / "out.xlsx"); }).empty());
    EXPECT_EQ(read_bytes(scratch / "out.xlsx"), "the previous output");

    SCOPED_TRACE("output is a folder");
    fs::create_directories(scratch / "folder.xlsx" / "inside");
    EXPECT_FALSE(
        archive_error_of([&] { repack_excel(scratch / "src", scratch / "folder.xlsx"); }).empty());
    EXPECT_TRUE(fs::is_directory(scratch / "folder.xlsx" / "inside"));
    // One listing after the three failures shows that none of them left a ".tmp" file behind.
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
    write_bytes(scratch / "Documents.tmp", "the user's own file");
    const std::string is_a_folder = std::make_error_code(std::errc::is_a_directory).message();

    EXPECT_EQ(archive_error_of([&] { repack_excel(scratch / "src", scratch / "Documents"); }),
              is_a_folder + ": " + (scratch / "Documents").string());
    EXPECT_EQ(read_bytes(scratch / "Documents.tmp"), "the user's own file");

    // An empty output stands for the current folder: no "..tmp" appears in it.
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is restored before the results are
    // checked and before ScratchDir is cleaned up.
    fs::current_path(scratch.path());
    const std::string empty_error =
        archive_error_of([&] { repack_excel(scratch / "src", fs::path()); });
    const std::string dot_error = archive_error_of([&] { repack_excel(scratch / "src", "."); });
    fs::current_path(before);
    EXPECT_EQ(empty_error.substr(0, is_a_folder.size()), is_a_folder);
    EXPECT_EQ(dot_error.substr(0, is_a_folder.size()), is_a_folder);
    // "Documents.tmp" sorts ahead of "Documents/" because "." is the byte just below "/".
    EXPECT_EQ(tree_of(scratch.path()),
              (std::vector<std::string>{"Documents.tmp", "Documents/", "src/", "src/a.xml"}));
}

TEST(repack_excel, empty_folder_gives_a_valid_archive_without_members) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src" / "only" / "folders");
    repack_excel(scratch / "src", scratch / "out.xlsx");
    // An archive with no members must still be a real file that ZipReader can open; the folders
    // under src do not become entries.
    const ZipReader packed(scratch / "out.xlsx");
    EXPECT_EQ(packed.member_names(), std::vector<std::string>{});
    EXPECT_EQ(test_archive(packed), std::nullopt);
}

TEST(workbook_format_problems, reports_what_workbook_readers_refuse) {
    ScratchDir scratch;
    write_zip(scratch / "bad.zip", {{"xl/", ""}, {"xl\\sheet.xml", "s"}, {"a.bin", "a", false}});
    const std::vector<std::string> problems =
        testing::workbook_format_problems(scratch / "bad.zip");
    // Looks for one exact line, so further problems in the list do not disturb the test.
    auto reported = [&](const std::string& text) {
        return std::find(problems.begin(), problems.end(), text) != problems.end();
    };
    EXPECT_TRUE(reported("xl/: directory entry"));
    EXPECT_TRUE(reported("xl\\sheet.xml: backslash in name"));
    // 10 stands for ZIP version 1.0, enough for a stored member; deflate asks for 2.0, written as
    // 20.
    EXPECT_TRUE(reported("a.bin: version needed 10"));
}

}  // namespace
}  // namespace travik

/*
 * Drives the failure paths of a workbook job and of the log written for a failure. The
 * write_error_log tests call that function directly and read the file back with read_lines. The
 * Job tests put a damaged, refused or unreadable workbook at input(), or block the output or the
 * log folder, then run the job and compare the messages it posted with what is on disk: an earlier
 * output has to keep its bytes, and a failure text leads to its log. Where a job here is expected
 * to succeed, the point is how odd member names come through in messages and in the packed
 * workbook.
 */
#include "shrink/job/job.h"

#include <gtest/gtest.h>

#include <ctime>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/job/failure_log.h"
#include "shrink/platform.h"
#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/zip_layout.h"
#include "texts/texts.h"

namespace travik {
namespace {

using testing::Member;
using testing::ScratchDir;

// Splits on the platform's line end, so a log written with any other line end fails the tests. The
// lines come back without their ends. With "\n" as the end, "a\nb\n" gives "a" and "b" and leaves
// start at 4, the size of the text; a smaller start means unterminated text, which is reported but
// not returned. An empty file gives no lines and no failure.
std::vector<std::string> read_lines(const fs::path& path) {
    const std::string text = testing::read_bytes(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(line_end(), start)) != std::string::npos;
         start = end + line_end().size()) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the last line has no line end";
    return lines;
}

// Whether text has the shape given: '9' stands for any ASCII digit, every other character for
// itself. (std::regex trips GCC 12's uninitialised-use warning under the sanitizers.)
bool has_shape(std::string_view text, std::string_view shape) {
    // The loop below indexes shape by positions in text, so unequal lengths have to be turned away
    // first.
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool ok = shape[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

TEST(write_error_log, writes_the_header_and_a_report_that_ends_with_the_failure) {
    const ScratchDir scratch;
    const fs::path dir = scratch / "deep" / "TravikLogs";  // parents are created too
    // The message holds a line break on purpose: the checks at the end of the test need a failure
    // that takes up two lines of the log.
    FailureReport report{"resize picture",
                         "xl/media/image2.png",
                         "travik::ArchiveError",
                         "first line\nsecond line",
                         {{"Input", "/in/Book.xlsx"}}};
    const fs::path path = write_error_log(report, dir);

    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_TRUE(has_shape(path_to_utf8(path.filename()), "error_99999999_999999.log")) << path;
    const std::vector<std::string> lines = read_lines(path);
    ASSERT_GE(lines.size(), 9U);
    EXPECT_EQ(lines[0], "Product: Travik");
    EXPECT_EQ(lines[1], "Version: 1.0.0");
    EXPECT_EQ(lines[2], "Author: The Travik developers");
    // The fraction of a second may be absent, so both forms are accepted; has_shape compares
    // lengths and cannot match both with one shape.
    EXPECT_TRUE(has_shape(lines[3], "Time: 9999-99-99T99:99:99") ||
                has_shape(lines[3], "Time: 9999-99-99T99:99:99.999999"))
        << lines[3];
    EXPECT_EQ(lines[4], "System: " + os_description());
    EXPECT_EQ(lines[5], "");
    // The report's body is searched as one text: what it has to contain is fixed here, but not the
    // line or the order. Only its last two lines are pinned down.
    const std::string rest = [&] {
        std::string out;
        for (std::size_t i = 6; i < lines.size(); ++i) {
            out += lines[i] + "\n";
        }
        return out;
    }();
    EXPECT_NE(rest.find("resize picture"), std::string::npos) << rest;
    EXPECT_NE(rest.find("xl/media/image2.png"), std::string::npos) << rest;
    EXPECT_NE(rest.find("/in/Book.xlsx"), std::string::npos) << rest;
    // The type name stands before the first line of the message only; the second line follows as
    // it is.
    EXPECT_EQ(lines[lines.size() - 2], "travik::ArchiveError: first line");
    EXPECT_EQ(lines.back(), "second line");
}

TEST(write_error_log, never_replaces_a_log_of_the_same_second) {
    const ScratchDir scratch;
    std::vector<fs::path> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(
            write_error_log({"pack", "", "E", "failure " + std::to_string(i), {}}, scratch.path()));
    }
    // A set drops equal paths, so three entries mean three different files. The loop below then
    // shows that each file still holds its own failure, so no later call wrote over an earlier
    // one.
    EXPECT_EQ(std::set<fs::path>(paths.begin(), paths.end()).size(), 3U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_lines(paths[static_cast<std::size_t>(i)]).back(),
                  "E: failure " + std::to_string(i));
    }
    // Within one second the later names carry "_2", "_3".
    const std::string first = path_to_utf8(paths[0].stem());
    const std::string second = path_to_utf8(paths[1].stem());
    // The clock may tick between the first two calls. The second name then has a stamp of its own
    // and no suffix, so "_2" is expected only when the second name begins with the first.
    if (second.substr(0, first.size()) == first) {
        EXPECT_EQ(second, first + "_2");
    }
}

// Someone who may write the log folder plants the coming seconds' names as links to a victim:
// the log is written into a file of its own under the next free name.
TEST(write_error_log, a_name_planted_as_a_link_is_passed_over) {
    const ScratchDir scratch;
    testing::write_bytes(scratch / "victim", "the victim's own bytes");
    // Three consecutive seconds are planted, so the log's name still meets a link if the clock
    // moves on by a second or two before the call below. The stamp is in local time, and has to
    // match the name format of the log for the links to be in the way at all.
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now; second < now + 3; ++second) {
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "error_%Y%m%d_%H%M%S.log", std::localtime(&second));
        // The error_code form does not throw, so a system or account that may not create links
        // skips the test instead of failing it.
        std::error_code ec;
        fs::create_symlink(scratch / "victim", scratch / stamp, ec);
        if (ec) {
            GTEST_SKIP() << "no symbolic links here: " << ec.message();
        }
    }
    const fs::path log = write_error_log({"pack", "", "E", "failure", {}}, scratch.path());
    EXPECT_EQ(testing::read_bytes(scratch / "victim"), "the victim's own bytes");
    // symlink_status looks at the name itself. Plain status would follow a link to the victim and
    // report a regular file even if the log's path were one of the planted links.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    EXPECT_EQ(read_lines(log).back(), "E: failure");
}

// Flips a byte in the middle of a member's stored data. The first byte of a Deflate stream can be
// a block header whose flip leaves the inflated bytes, and so the CRC, unchanged.
void corrupt_middle_of_member(const fs::path& zip_path, std::string_view member_name) {
    std::string bytes = testing::read_bytes(zip_path);
    // ZIP numbers are little-endian. The step through unsigned char keeps bytes of 0x80 and above
    // from turning negative where char is signed, which would set all the higher bits of the
    // result.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    // Walks the local file headers by their signature. Moving on by four bytes after a header that
    // does not match keeps find from returning the same one for ever.
    for (std::size_t pos = 0; (pos = bytes.find("PK\x03\x04", pos)) != std::string::npos;
         pos += 4) {
        const std::size_t name_length = u16(pos + 26);
        if (std::string_view(bytes).substr(pos + 30, name_length) == member_name) {
            // In a local header the compressed size is at offset 18, the name length at 26, the
            // extra field length at 28, and the name starts at 30. For a 19-byte name, no extra
            // field and 1000 compressed bytes, the flipped byte is at pos + 30 + 19 + 0 + 500 =
            // pos + 549. This relies on the size being in the local header: a zero there would
            // select the first data byte.
            const std::size_t compressed = u16(pos + 18) | u16(pos + 20) << 16;
            const std::size_t at = pos + 30 + name_length + u16(pos + 28) + compressed / 2;
            // XOR with a nonzero value always changes the byte, whatever it was. The file keeps
            // its length, so the offsets in the archive still hold.
            bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
            testing::write_bytes(zip_path, bytes);
            return;
        }
    }
    // FAIL returns from the function it stands in, which therefore has to return void. It does not
    // stop the calling test by itself.
    FAIL() << "no member " << member_name;
}

TEST_F(Job, ends_every_refused_workbook_with_one_error_and_leaves_the_output_alone) {
    const std::string png = testing::make_picture(300, 200, "png");
    // Each case adds its members to the standard workbook, so apart from the extra members the
    // archive is an ordinary one.
    auto workbook = [](std::vector<Member> extra) {
        std::vector<Member> members = testing::workbook_members();
        members.insert(members.end(), extra.begin(), extra.end());
        return members;
    };
    struct Case {
        std::string name;
        std::vector<Member> members;
        std::string corrupt;  // member whose stored data is damaged after writing
        std::string message;
    };
    // The cases pair a good picture with the refused member where they can, so "no picture" cannot
    // be the reason for the error. The mode 0120777 is octal: the Unix file type for a symbolic
    // link with permissions 0777. The CRC cases damage one stored and one deflated member.
    const Case cases[] = {
        {"no media folder", workbook({}), "", "xl/media not found"},
        {"only gif and emf",
         workbook({{"xl/media/image1.gif", "GIF89a"}, {"xl/media/image2.emf", "EMF"}}), "",
         "No supported images found"},
        {"pictures only in a subfolder", workbook({{"xl/media/sub/image1.png", png}}), "",
         "No supported images found"},
        {"parent segment, last member",
         workbook({{"xl/media/image1.png", png}, {"../evil.txt", "evil"}}), "",
         "Unsafe path in Excel archive: ../evil.txt"},
        {"absolute name", workbook({{"xl/media/image1.png", png}, {"/etc/x", "evil"}}), "",
         "Unsafe path in Excel archive: /etc/x"},
        {"symbolic link",
         workbook(
             {{"xl/media/image1.png", png}, {"xl/media/link.png", "image1.png", true, 0120777}}),
         "", "Symbolic link is not allowed: xl/media/link.png"},
        {"bad CRC in a stored member", workbook({{"xl/media/image1.png", png, false}}),
         "xl/media/image1.png", "Input archive test failed: xl/media/image1.png"},
        {"bad CRC in a deflated member", workbook({{"xl/media/image1.png", png}}),
         "xl/worksheets/sheet1.xml", "Input archive test failed: xl/worksheets/sheet1.xml"},
    };
    const std::string existing = "the output of an earlier run";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_zip(input(), c.members);
        // The damage comes after writing, because the archive has to carry the checksum of the
        // undamaged data for the test to find a mismatch.
        if (!c.corrupt.empty()) {
            corrupt_middle_of_member(input(), c.corrupt);
        }
        testing::write_bytes(output(), existing);

        const std::vector<JobMessage> messages = run();

        // A single message means the job ended before it posted a "total" or anything about a
        // picture.
        ASSERT_EQ(messages.size(), 1U) << ::testing::PrintToString(messages);
        expect_error_with_log(messages[0], c.message);
        EXPECT_EQ(testing::read_bytes(output()), existing);
        EXPECT_FALSE(fs::exists(scratch_ / "evil.txt"));
        EXPECT_FALSE(fs::exists(temporary_output_path(output())));
    }
}

TEST_F(Job, refuses_an_overlapping_member_bomb_before_extracting) {
    testing::write_bytes(input(), testing::overlapping_zip(
                                      {"[Content_Types].xml", "xl/media/a.png", "xl/media/b.png"},
                                      std::string(1000, 'x')));
    testing::write_bytes(output(), "the output of an earlier run");
    bool extracted = false;
    JobOptions options;
    // The flag only ever goes from false to true, so stages that end after "extract" cannot clear
    // it.
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        extracted = extracted || stage == "extract";
    };
    const std::vector<JobMessage> messages = run(150, 150, options);
    ASSERT_EQ(messages.size(), 1U);
    expect_error_with_log(messages[0], "Input archive test failed: [Content_Types].xml");
    EXPECT_FALSE(extracted);
    EXPECT_EQ(testing::read_bytes(output()), "the output of an earlier run");
}

// The failure text and the log say what the library found, and what a workbook holds cannot
// forge a line of its own.
TEST_F(Job, failures_name_the_member_and_keep_the_reason) {
    const std::string png = testing::make_picture(300, 200, "png");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string message;  // the start of the failure text
        std::string in_log;   // also in the failure log
    };
    const std::string ole =
        std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0');
    const Case cases[] = {
        {"bad CRC keeps libzip's reason",
         [&](const fs::path& in) {
             testing::write_workbook(in, {{"xl/media/image1.png", png, false}});
             testing::corrupt_member(in, "xl/media/image1.png");
         },
         "Input archive test failed: xl/media/image1.png\n\nLog: ", "Reason: CRC error"},
        {"encrypted workbook", [&](const fs::path& in) { testing::write_bytes(in, ole); },
         "Not a zip archive\n" + std::string(ENCRYPTED_WORKBOOK) + "\n\nLog: ",
         "password-protected"},
        {"member name twice",
         [&](const fs::path& in) {
             testing::write_workbook(in,
                                     {{"xl/media/imageA.png", png}, {"xl/media/imageB.png", png}});
             // The duplicate is made by patching the finished file, in each place where the name
             // is stored. Both names have the same length, so no offset moves. In "imageB.png" the
             // letter B is at index 5, hence at + 5. The search starts from the beginning each
             // time and still ends, since a patched name no longer matches.
             std::string bytes = testing::read_bytes(in);
             for (std::size_t at; (at = bytes.find("imageB.png")) != std::string::npos;) {
                 bytes[at + 5] = 'A';
             }
             testing::write_bytes(in, bytes);
         },
         "File already exists: xl/media/imageA.png\n\nLog: ",
         "File already exists: xl/media/imageA.png"},
        {"line break in an unsafe name",
         [&](const fs::path& in) {
             // The name holds a real line break, while the expected texts hold a backslash
             // followed by "n".
             testing::write_workbook(
                 in, {{"xl/media/image1.png", png}, {"../x\nFAKE: [OK] y.png", "x"}});
         },
         "Unsafe path in Excel archive: ../x\\nFAKE: [OK] y.png\n\nLog: ", "../x\\nFAKE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(input());
        c.make(input());
        const std::vector<JobMessage> messages = run();
        ASSERT_EQ(messages.size(), 1U);
        ASSERT_EQ(messages[0].kind, "error");
        ASSERT_EQ(messages[0].text.substr(0, c.message.size()), c.message) << messages[0].text;
        // Each expected message ends with "Log: ", so whatever follows that prefix is the path of
        // the log. This is why the comparison above is fatal: with another prefix the cut would
        // fall in the wrong place.
        const fs::path log = path_from_utf8(messages[0].text.substr(c.message.size()));
        EXPECT_NE(testing::read_bytes(log).find(c.in_log), std::string::npos)
            << testing::read_bytes(log);
    }
}

TEST_F(Job, log_lines_show_control_characters_escaped) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold control characters";
#endif
    // No ':' in the forged line: such a name is refused before extraction.
    testing::write_workbook(input(),
                            {{"xl/media/a\n[OK] totally.png", "not a picture"},
                             {"xl/media/b\t.png", testing::make_picture(120, 90, "png")}});
    // The messages are "total", then a "log" and a "progress" for each picture. That puts the
    // first picture's log line at index 1 and the second's at index 3.
    const std::vector<JobMessage> messages = run();
    ASSERT_EQ(messages.back().kind, "done") << messages.back().text;
    EXPECT_EQ(messages[1].text.rfind("[ERROR] a\\n[OK] totally.png: ", 0), 0U)
        << messages[1].text;
    EXPECT_EQ(messages[3].text, "[SKIP] b\\t.png");
    // Covers the other kinds of message too, so no text of this job may span lines or hold a tab.
    for (const JobMessage& m : messages) {
        EXPECT_EQ(m.text.find_first_of("\n\r\t"), std::string::npos) << m.text;
    }
}

// Regression: "xl\\media\\a.png" was packed as "xl/media/a.png".
TEST_F(Job, resized_members_keep_their_stored_names) {
    const std::string picture = testing::make_picture(400, 300, "png");
    testing::write_workbook(input(), {{"xl\\media\\image1.png", picture}});
    const std::vector<JobMessage> messages = run();
    ASSERT_EQ(messages.back().kind, "done") << messages.back().text;
    // The message shows only the last part of the name, so the backslashes are taken as folder
    // separators here even though the member keeps them when packed.
    EXPECT_EQ(messages[1].text.rfind("[OK] image1.png: 400×300", 0), 0U) << messages[1].text;
    const std::map<std::string, std::string> out = members_by_name(output());
    ASSERT_EQ(out.count("xl\\media\\image1.png"), 1U);
    // A smaller member shows that the resized picture was packed under the stored name, not the
    // original bytes carried over.
    EXPECT_LT(out.at("xl\\media\\image1.png").size(), picture.size());
    EXPECT_EQ(out.count("xl/media/image1.png"), 0U);
}

TEST_F(Job, passes_on_the_library_message_for_unreadable_input) {
    struct Case {
        std::string name;
        std::string bytes;  // empty: no input file at all
    };
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")}});
    // A ZIP archive has its central directory at the end, so the first half of the file lacks the
    // list of members.
    const std::string whole = testing::read_bytes(input());
    const Case cases[] = {
        {"missing input", ""},
        {"not a ZIP archive", "plain text, no archive here"},
        {"truncated archive", whole.substr(0, whole.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without an input file. Otherwise the "missing input" case would find
        // the whole workbook written above.
        fs::remove(input());
        if (!c.bytes.empty()) {
            testing::write_bytes(input(), c.bytes);
        }
        testing::write_bytes(output(), "earlier");

        const std::vector<JobMessage> messages = run();

        ASSERT_EQ(messages.size(), 1U);
        ASSERT_EQ(messages[0].kind, "error");
        const std::size_t log_at = messages[0].text.find("\n\nLog: ");
        ASSERT_NE(log_at, std::string::npos) << messages[0].text;
        // The wording belongs to the library and is not fixed here; it is enough that some text
        // stands before the log's path.
        EXPECT_GT(log_at, 0U) << "the failure has no message";
        EXPECT_EQ(testing::read_bytes(output()), "earlier");
    }
}

// Both cases fail only once the pictures are done, so the messages of both pictures have to arrive
// before the single error.
TEST_F(Job, reports_a_packing_failure_after_the_picture_messages) {
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")},
                             {"xl/media/image2.png", testing::make_picture(100, 100, "png")}});
    struct Case {
        std::string name;
        fs::path output;
        std::function<void(const fs::path&)> arrange;
    };
    const Case cases[] = {
        {"output folder missing", scratch_ / "no such folder" / "out.xlsx", [](const fs::path&) {}},
        // A folder where the packed workbook is first written: packing cannot start.
        {"temporary output blocked by a folder", output(),
         [](const fs::path& out) {
             testing::write_bytes(out, "the output of an earlier run");
             // The inner folder keeps the blocking folder from being empty. A plain remove takes
             // away an empty folder, and the way would then be clear.
             fs::create_directories(temporary_output_path(out) / "inside");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(c.output);
        // Empty when there is no earlier output, as in the case with the missing folder. The
        // checks below use this to choose between "bytes unchanged" and "folder not created".
        const std::optional<std::string> earlier =
            fs::exists(c.output) ? std::optional(testing::read_bytes(c.output)) : std::nullopt;
        JobQueue queue;
        // Called directly because the output differs from case to case; the queue is then drained
        // here after the job has returned.
        process_excel({input(), c.output, 150, 150}, queue, places_);
        std::vector<std::string> kinds;
        std::optional<JobMessage> last;
        while (std::optional<JobMessage> m = queue.try_take()) {
            // The kind is copied before the message is moved from on the next line.
            kinds.push_back(m->kind);
            last = std::move(m);
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"total", "log", "progress", "log", "progress",
                                                   "error"}));
        ASSERT_TRUE(last.has_value());
        const std::size_t log_at = last->text.find("\n\nLog: ");
        ASSERT_NE(log_at, std::string::npos) << last->text;
        EXPECT_GT(log_at, 0U) << "the failure has no message";
        if (earlier) {
            EXPECT_EQ(testing::read_bytes(c.output), *earlier);
        } else {
            // The job must not create the missing output folder on its way to failing.
            EXPECT_FALSE(fs::exists(c.output.parent_path()));
        }
        // The working folder has to be gone after a failure in packing too.
        EXPECT_FALSE(testing::has_entry_with_prefix(temp_dir(), "Travik_"));
    }
}

// The original failure has to stay first in the text even when logging it fails as well. The
// reason for the second failure then takes the place of the log's path.
TEST_F(Job, still_ends_with_an_error_when_no_log_can_be_written) {
    testing::write_workbook(input(), {});
    testing::write_bytes(scratch_ / "a file", "");
    // The fixture's places are changed before run(), so the job gets a log folder that cannot be
    // created.
    places_.log_dir = scratch_ / "a file" / "logs";  // a folder cannot be made under a file

    const std::vector<JobMessage> messages = run();

    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].kind, "error");
    const std::string prefix = "xl/media not found\n\nNo failure log could be written: ";
    EXPECT_EQ(messages[0].text.substr(0, prefix.size()), prefix) << messages[0].text;
    EXPECT_GT(messages[0].text.size(), prefix.size()) << "the reason is missing";
}

}  // namespace
}  // namespace travik

/*
 * Runs the workbook shrinking job from end to end on workbooks built on the spot, and checks the
 * messages it posts, the output archive and what is left on disk. The first tests call small
 * helpers on their own: sort keys, sizes, log lines and failure logs. The job tests share a
 * fixture with a fresh scratch folder and English texts; its run() calls process_excel, then
 * drains the queue and returns the messages in order. Callbacks passed as on_stage let a test act
 * at a known point inside a running job, for example to cancel it or start a second one. The last
 * tests leave the fixture aside to check the default folders and, where LibreOffice is installed,
 * the cells of the output.
 */
#include "shrink/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "shrink/archive.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {

// Readable messages in failure output.
void PrintTo(const JobMessage& m, std::ostream* os) {
    *os << "{" << m.kind << ", \"" << m.text << "\", " << m.index << ", " << m.count << "}";
}

namespace {

using testing::Member;
using testing::ScratchDir;

// ---------------------------------------------------------------------------------------------
// Helpers

TEST(natural_sort_key, orders_names_as_people_read_them) {
    // Each row: a sorts strictly before b.
    const std::pair<std::string_view, std::string_view> before[] = {
        {"image.png", "image_1.png"},  // "." before "_" by code point
        {"image9.png", "image10.png"},
        {"image1.png", "image2.png"},
        {"image2.png", "Image10.png"},  // case folded before comparing
        {"a", "a1"},                    // a key that is a prefix sorts first
        {"img7.png", "img7a.png"},
        {"x99999999999999999999999.png", "x100000000000000000000000.png"},  // beyond 64 bits
        {"x٣.png", "x10.png"},     // Arabic-Indic three is the number 3
        {"straße2", "STRASSE10"},  // full folding: ß is "ss"
        {"image1.png", "image1.png.bak"},
    };
    // Both directions are checked, so a comparison that answers the same whichever way round it is
    // asked cannot pass.
    for (const auto& [a, b] : before) {
        SCOPED_TRACE(std::string(a) + " < " + std::string(b));
        EXPECT_LT(natural_sort_key(a), natural_sort_key(b));
        EXPECT_GT(natural_sort_key(b), natural_sort_key(a));
    }
    // Different spellings that must give one and the same key: leading zeros carry no weight, so
    // "img007" equals "IMG7", and a run of zeros is the number 0 however long it is. A sort
    // therefore needs to be stable to keep such names in a fixed order.
    const std::pair<std::string_view, std::string_view> equal[] = {
        {"img007", "IMG7"},
        {"image0.png", "image000.png"},
        {"x١٢", "X12"},
        {"Straße", "STRASSE"},
    };
    for (const auto& [a, b] : equal) {
        SCOPED_TRACE(std::string(a) + " == " + std::string(b));
        EXPECT_EQ(natural_sort_key(a), natural_sort_key(b));
    }
}

// Text sits at the even places of the key and numbers at the odd ones, with an empty text part put
// in where a name starts or ends with a number. So comparing two keys part by part sets text
// against text and number against number. "12" gives "", "12", "", and "Ab3c04" gives "ab", "3",
// "c", "4", "", with case folded and the leading zero gone. The empty name still has one part.
TEST(natural_sort_key, alternates_text_and_number_from_a_text_part) {
    EXPECT_EQ(natural_sort_key("12").parts, (std::vector<std::u32string>{U"", U"12", U""}));
    EXPECT_EQ(natural_sort_key("Ab3c04").parts,
              (std::vector<std::u32string>{U"ab", U"3", U"c", U"4", U""}));
    EXPECT_EQ(natural_sort_key("").parts, (std::vector<std::u32string>{U""}));
}

// The unit is picked from the exact byte count and the number is rounded afterwards. 1048575 bytes
// are still below 1024 × 1024, so they are shown in KB, and 1023.999 rounds up to "1024.00 KB". GB
// is the last step: 5 × 1024 GB stays "5120.00 GB" instead of moving on to a larger unit.
TEST(human_size, follows_the_1024_ladder) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1024ULL * 1024 - 1, "1024.00 KB"},  // tested before rounding
        {1024ULL * 1024, "1.00 MB"},
        {2621440, "2.50 MB"},
        {1024ULL * 1024 * 1024, "1.00 GB"},
        {5ULL * 1024 * 1024 * 1024 * 1024, "5120.00 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(human_size(bytes), text);
    }
}

// Switches the process to a language for one scope and puts the former one back at its end, also
// when a failed ASSERT returns early. Without it, a test that changes the language would alter the
// texts seen by the tests after it.
class LanguageGuard {
  public:
    // The former language is read in the initialiser list, before the body sets the new one; the
    // other way round, the guard would save the language it has just set.
    explicit LanguageGuard(Language language) : saved_(current_language()) {
        set_current_language(language);
    }
    ~LanguageGuard() { set_current_language(saved_); }
    // Not copyable: a copy would restore the saved language a second time, at the end of its own
    // scope, perhaps over a language set in between.
    LanguageGuard(const LanguageGuard&) = delete;
    LanguageGuard& operator=(const LanguageGuard&) = delete;

  private:
    Language saved_;
};

// The status chooses the form: a resized picture shows both sizes, a skipped one just its name, a
// failed one its name and the reason. The failed result carries no sizes, so its line must not
// depend on them.
TEST(log_line, has_one_form_per_status_in_the_current_language) {
    const ImageResult resized{"resized", "image3.png", {2560, 1920}, {1600, 1200}, ""};
    const ImageResult skipped{"skipped", "a.jpg", {10, 10}, {10, 10}, ""};
    const ImageResult failed{"failed", "image9.png", {}, {}, "not a known file format"};
    {
        // This guard lives in a block of its own, so the language is back to what it was before
        // the next guard saves it.
        const LanguageGuard en(Language::en);
        EXPECT_EQ(log_line(resized), "[OK] image3.png: 2560×1920 → 1600×1200");
        EXPECT_EQ(log_line(skipped), "[SKIP] a.jpg");
        EXPECT_EQ(log_line(failed), "[ERROR] image9.png: not a known file format");
    }
    const LanguageGuard zh(Language::zh_TW);
    EXPECT_EQ(log_line(skipped), "[略過] a.jpg");
}

// Splits a text file at the platform's line end and returns the lines without it. With "\n" as the
// line end, "a\nb\n" moves start from 0 to 2 to 4, which is the size, and gives "a" and "b". Text
// after the last line end is reported as a test failure and is not among the lines returned; an
// empty file gives no lines.
std::vector<std::string> read_lines(const fs::path& path) {
    const std::string text = testing::read_bytes(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // end gets its first value in the condition, before anything reads it. The step skips the
    // whole line end, which may be longer than one character.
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
    // Equal lengths come first, since the loop uses one index for both strings and would otherwise
    // read past the end of the shorter one.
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

// Checks the parts of a failure log with a fixed place, which are the header at the top and the
// error at the bottom, and looks for the rest anywhere in between. The layout of the middle part
// can then change without breaking the test.
TEST(write_error_log, writes_the_header_and_a_report_that_ends_with_the_failure) {
    const ScratchDir scratch;
    const fs::path dir = scratch / "deep" / "TravikLogs";  // parents are created too
    // The message has two lines on purpose: the last check needs to see that the second one is
    // kept and written as a line of its own.
    FailureReport report{"resize picture",
                         "xl/media/image2.png",
                         "travik::ArchiveError",
                         "first line\nsecond line",
                         {{"Input", "/in/Book.xlsx"}}};
    const fs::path path = write_error_log(report, dir);

    EXPECT_EQ(path.parent_path(), dir);
    // The 9s stand for digits: eight for the date and six for the time of day. The test cannot
    // know the moment of writing, so it checks the shape and not the value.
    EXPECT_TRUE(has_shape(path_to_utf8(path.filename()), "error_99999999_999999.log")) << path;
    const std::vector<std::string> lines = read_lines(path);
    // An ASSERT, because the lines are read by index from here on: up to lines[5] from the front,
    // and the last two from the back. With fewer lines those reads would go out of range.
    ASSERT_GE(lines.size(), 9U);
    EXPECT_EQ(lines[0], "Product: Travik");
    EXPECT_EQ(lines[1], "Version: 1.0.0");
    EXPECT_EQ(lines[2], "Author: The Travik developers");
    // Both forms of the time are accepted: whole seconds, or seconds with a fraction of six
    // digits.
    EXPECT_TRUE(has_shape(lines[3], "Time: 9999-99-99T99:99:99") ||
                has_shape(lines[3], "Time: 9999-99-99T99:99:99.999999"))
        << lines[3];
    EXPECT_EQ(lines[4], "System: " + os_description());
    EXPECT_EQ(lines[5], "");
    // Joins what follows the five header lines and the blank one, so that a text can be found
    // whichever line it is on and a failing check can print the whole body.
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
    // The error closes the log, with its type before the first line of the message. The message
    // "first line\nsecond line" therefore fills exactly the last two lines.
    EXPECT_EQ(lines[lines.size() - 2], "travik::ArchiveError: first line");
    EXPECT_EQ(lines.back(), "second line");
}

// Writes three logs in quick succession, so that some or all of them are likely to want the same
// name.
TEST(write_error_log, never_replaces_a_log_of_the_same_second) {
    const ScratchDir scratch;
    std::vector<fs::path> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(
            write_error_log({"pack", "", "E", "failure " + std::to_string(i), {}}, scratch.path()));
    }
    // A set drops duplicates, so three entries mean three different paths. The loop after it reads
    // each log back, which shows that no later one was written over an earlier one.
    EXPECT_EQ(std::set<fs::path>(paths.begin(), paths.end()).size(), 3U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_lines(paths[static_cast<std::size_t>(i)]).back(),
                  "E: failure " + std::to_string(i));
    }
    // Within one second the later names carry "_2", "_3".
    const std::string first = path_to_utf8(paths[0].stem());
    const std::string second = path_to_utf8(paths[1].stem());
    // The clock may tick between two logs. In that case the second name does not start with the
    // first and there is no suffix to check, so the test does not fail at a change of second.
    if (second.substr(0, first.size()) == first) {
        EXPECT_EQ(second, first + "_2");
    }
}

// ---------------------------------------------------------------------------------------------
// The whole job

class Job : public ::testing::Test {
  protected:
    // Just the temporary folder is made here. The log folder is left to the job, so the failing
    // cases also show that it gets created when a log is first needed.
    void SetUp() override {
        fs::create_directories(temp_dir());
        places_.temp_dir = temp_dir();
        places_.log_dir = log_dir();
    }

    fs::path temp_dir() const { return scratch_ / "tmp"; }
    fs::path log_dir() const { return scratch_ / "logs"; }
    fs::path input() const { return scratch_ / "Book.xlsx"; }
    fs::path output() const { return scratch_ / "Book_small.xlsx"; }

    // Runs one job on input() and output() and returns what it posted. The queue is drained after
    // process_excel has returned, so an empty try_take means the end of the messages, not a pause
    // between two. The default limits are 150×150, which is why so many pictures here are 300×200:
    // they halve to 150×100.
    std::vector<JobMessage> run(std::int64_t width = 150, std::int64_t height = 150,
                                const JobOptions& options = {}) {
        JobQueue queue;
        process_excel({input(), output(), width, height}, queue, places_, options);
        std::vector<JobMessage> out;
        while (std::optional<JobMessage> m = queue.try_take()) {
            out.push_back(std::move(*m));
        }
        // Checked here for every job started through run(), whether it succeeds, fails or is
        // cancelled. Tests that call process_excel directly have to look for leftovers themselves.
        EXPECT_FALSE(testing::has_entry_with_prefix(temp_dir(), "Travik_"))
            << "the temporary folder was left behind";
        return out;
    }

    // The one "error" that ends a failed job: the message, then the log on disk.
    void expect_error_with_log(const JobMessage& last, std::string_view message) {
        // An ASSERT inside a helper leaves just the helper and not the test that called it; the
        // test goes on with its next check, though it is already marked as failed.
        ASSERT_EQ(last.kind, "error");
        const std::string prefix = std::string(message) + "\n\nLog: ";
        ASSERT_EQ(last.text.substr(0, prefix.size()), prefix) << last.text;
        // Whatever follows the prefix is taken as the path of the log, so this also fails when
        // something else is added after the path.
        const fs::path log = path_from_utf8(last.text.substr(prefix.size()));
        EXPECT_EQ(log.parent_path(), log_dir());
        ASSERT_TRUE(fs::is_regular_file(log));
        EXPECT_NE(testing::read_bytes(log).find(std::string(message)), std::string::npos);
    }

    ScratchDir scratch_;
    // Passed to every job that run() starts. A test may change a place before running, as the one
    // without a usable log folder does.
    JobPlaces places_;
    // The expected texts in the tests are English. The guard lasts as long as the fixture, so a
    // test that switches the language while its job runs is undone as well.
    LanguageGuard language_{Language::en};
};

// Reads a ZIP into a map from member name to contents, so that two archives can be compared
// whatever the order of their members or the way they are compressed. If a name occurs twice, the
// later member replaces the earlier one, so the size of the map counts distinct names.
std::map<std::string, std::string> members_by_name(const fs::path& zip) {
    std::map<std::string, std::string> out;
    for (Member& m : testing::read_zip(zip)) {
        out[m.name] = std::move(m.data);
    }
    return out;
}

TEST_F(Job, posts_total_then_log_and_progress_per_picture_then_sizes_and_done) {
    // 12 pictures: 9 above the limits, two within them, one that is not a picture.
    const std::vector<Member> pictures = {
        {"xl/media/image1.png", testing::make_picture(300, 200, "png")},
        {"xl/media/image2.jpeg", testing::make_picture(200, 300, "jpg")},
        {"xl/media/image3.png", testing::make_picture(120, 80, "png")},
        {"xl/media/image4.webp", testing::make_picture(300, 300, "webp")},
        {"xl/media/image5.tif", testing::make_picture(400, 200, "tif")},
        {"xl/media/image6.bmp", testing::make_picture(300, 150, "bmp")},
        {"xl/media/image7.jpg", testing::make_picture(150, 150, "jpg")},
        {"xl/media/image8.png", testing::make_picture(300, 200, "png", 4)},
        {"xl/media/image9.png", "this is text, not a picture"},
        {"xl/media/image10.jpeg", testing::make_picture(600, 300, "jpg")},
        {"xl/media/image11.tiff", testing::make_picture(200, 400, "tif")},
        {"xl/media/image12.jpg", testing::make_picture(301, 200, "jpg")},
    };
    testing::write_workbook(input(), pictures);

    const std::vector<JobMessage> messages = run(150, 150);

    // One "total", a "log" and a "progress" for each of the 12 pictures, then "sizes" and "done":
    // 27 messages. The ASSERT protects the reads by index below.
    ASSERT_EQ(messages.size(), 1 + 12 * 2 + 2);
    const std::string failed_prefix = "[ERROR] image9.png: ";
    // The line for picture i, counted from 0, is message 1 + 2i. image9 has i = 8, so its line is
    // message 17. Its wording comes from the image library, so it is taken over from the run, and
    // only its prefix and the presence of a reason are checked.
    const std::string failed_line = messages[1 + 8 * 2].text;
    ASSERT_EQ(failed_line.substr(0, failed_prefix.size()), failed_prefix);
    EXPECT_GT(failed_line.size(), failed_prefix.size()) << "the library's message is missing";

    // The limits are 150×150 and the shape is kept, so the side that is further over its limit
    // sets the scale. 300×150 is scaled by 1/2 to 150×75. 301×200 is scaled by 150/301, and its
    // height of 99.67 rounds to 100. 150×150 is exactly at the limits and is skipped.
    const std::string lines[] = {
        "[OK] image1.png: 300×200 → 150×100",
        "[OK] image2.jpeg: 200×300 → 100×150",
        "[SKIP] image3.png",
        "[OK] image4.webp: 300×300 → 150×150",
        "[OK] image5.tif: 400×200 → 150×75",
        "[OK] image6.bmp: 300×150 → 150×75",
        "[SKIP] image7.jpg",
        "[OK] image8.png: 300×200 → 150×100",
        failed_line,
        "[OK] image10.jpeg: 600×300 → 150×75",
        "[OK] image11.tiff: 200×400 → 75×150",
        "[OK] image12.jpg: 301×200 → 150×100",
    };
    std::vector<JobMessage> expected = {{"total", "", 0, 12}};
    // "progress" counts finished pictures from 1, so the last one reads 12 of 12. The failed and
    // the skipped pictures count too; otherwise the progress would stop short of the total.
    for (std::size_t i = 0; i < 12; ++i) {
        expected.push_back({"log", lines[i], 0, 0});
        expected.push_back({"progress", "", i + 1, 12});
    }
    // The counts add up to the 12 pictures. The sizes are taken from the two files on disk, so the
    // message must describe the output as it finally stands.
    const std::string summary = "Resized: 9, skipped: 2, failed: 1. " +
                                human_size(fs::file_size(input())) + " → " +
                                human_size(fs::file_size(output()));
    expected.push_back({"sizes", summary, 0, 0});
    expected.push_back({"done", path_to_utf8(output()), 0, 0});
    EXPECT_EQ(messages, expected);

    // Everything but the resized pictures comes back byte for byte, and nothing else is added.
    const auto before = members_by_name(input());
    const auto after = members_by_name(output());
    // Equal counts here, together with finding each old name below, mean that no member was added.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, data] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.contains(name));
        // Pictures 3 and 7 fit and picture 9 cannot be read, so these three must stay as they
        // were, like everything outside xl/media/. The slash and the dot around the name keep a
        // longer name from matching by accident.
        const bool resized = name.find("/image3.") == std::string::npos &&
                             name.find("/image7.") == std::string::npos &&
                             name.find("/image9.") == std::string::npos &&
                             name.starts_with("xl/media/");
        // Works in both directions: a resized picture must differ from its input, and any other
        // member must be identical to it. The data is compared inside the expression, so a failure
        // does not print whole pictures.
        EXPECT_EQ(after.at(name) == data, !resized);
    }
}

// The members are written out of order and in mixed case, so the order of the log lines has to
// come from sorting. By number it is 1, 2, 3, 6, 10; plain text order would put image10 before
// image2 and IMAGE3 before both.
TEST_F(Job, processes_only_supported_files_directly_in_media_in_natural_order) {
    const std::string big = testing::make_picture(300, 200, "png");
    const std::vector<Member> members = {
        {"xl/media/image10.png", big},
        {"xl/media/image2.png", big},
        {"xl/media/IMAGE3.PNG", big},
        {"xl/media/image1.png", big},
        {"xl/media/sub/image0.png", big},      // not searched
        {"xl/media/image4.gif", "GIF89a..."},  // not a supported kind
        {"xl/media/image5.emf", "EMF bytes"},
        {"xl/media/image6.__resize_tmp__.png", big},  // named like a temporary, yet a picture
    };
    testing::write_workbook(input(), members);

    const std::vector<JobMessage> messages = run();

    std::vector<std::string> logs;
    for (const JobMessage& m : messages) {
        if (m.kind == "log") {
            logs.push_back(m.text);
        }
    }
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "[OK] image1.png: 300×200 → 150×100",
                        "[OK] image2.png: 300×200 → 150×100",
                        "[OK] IMAGE3.PNG: 300×200 → 150×100",
                        "[OK] image6.__resize_tmp__.png: 300×200 → 150×100",
                        "[OK] image10.png: 300×200 → 150×100",
                    }));
    ASSERT_EQ(messages.back().kind, "done");
    const auto after = members_by_name(output());
    for (std::string_view untouched :
         {"xl/media/sub/image0.png", "xl/media/image4.gif", "xl/media/image5.emf"}) {
        SCOPED_TRACE(untouched);
        // The names in this loop are all taken from members above, so the search finds an entry
        // and it may be read below. A new name added to the loop has to be in members too.
        const auto it = std::find_if(members.begin(), members.end(),
                                     [&](const Member& m) { return m.name == untouched; });
        ASSERT_TRUE(after.contains(std::string(untouched)));
        EXPECT_EQ(after.at(std::string(untouched)), it->data);
    }
    EXPECT_TRUE(after.contains("xl/media/image6.__resize_tmp__.png"));
    // The parts of the basic workbook plus the eight members added here: the files the job does
    // not work on are still carried over to the output.
    EXPECT_EQ(after.size(), testing::workbook_members().size() + members.size());
}

// Regression: members named like a per-picture temporary vanished from the output, and a
// picture's temporary could take the place of such a member.
TEST_F(Job, keeps_every_member_named_like_a_temporary) {
    const std::string big = testing::make_picture(300, 200, "png");
    const std::string chart = testing::make_picture(120, 90, "png");
    const std::vector<Member> members = {
        {"xl/media/image1.png", big},
        {"xl/media/image1.__resize_tmp__.png", chart},  // image1.png's own temporary name
        {"xl/media/chart.__resize_tmp__.png.bak", "backup"},
        {"customXml/item1.__resize_tmp__.xml", "<item/>"},
        {"xl/charts/a.__resize_tmp__.b.xml", "<chart/>"},
    };
    testing::write_workbook(input(), members);
    // Run with one worker and with four, since a temporary name that clashes with a member could
    // do harm both one after another and side by side.
    for (const unsigned threads : {1U, 4U}) {
        SCOPED_TRACE(threads);
        // Without this, the second round could read the output of the first and pass on it.
        fs::remove(output());
        JobOptions options;
        options.threads = threads;
        const std::vector<JobMessage> messages = run(150, 150, options);
        ASSERT_EQ(messages.back().kind, "done") << messages.back().text;
        // Two of the five members are pictures directly in xl/media. The one ending in ".png.bak"
        // has no supported extension, and the other two are XML outside that folder.
        EXPECT_EQ(messages[0].count, 2U);
        const auto after = members_by_name(output());
        EXPECT_EQ(after.size(), testing::workbook_members().size() + members.size());
        for (const Member& m : members) {
            SCOPED_TRACE(m.name);
            ASSERT_TRUE(after.contains(m.name));
            if (m.name != "xl/media/image1.png") {
                EXPECT_TRUE(after.at(m.name) == m.data);
            }
        }
        // Up to ".": both names are equal, then "_" sorts before "p", so the picture with the
        // temporary-looking name comes first. It is 120×90 and fits, so it is skipped and must
        // keep its bytes even though image1.png is resized right after it.
        EXPECT_EQ(messages[1].text, "[SKIP] image1.__resize_tmp__.png");
        EXPECT_EQ(messages[3].text, "[OK] image1.png: 300×200 → 150×100");
        EXPECT_NE(after.at("xl/media/image1.png"), big);
    }
}

// With nothing to resize the job still writes an output and ends as usual. Seven messages are one
// "total", two for each of the two pictures, "sizes" and "done". The members are compared by
// content, since the two archives themselves may differ in their bytes.
TEST_F(Job, repacks_a_workbook_whose_pictures_all_fit) {
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(120, 90, "png")},
                             {"xl/media/image2.jpg", testing::make_picture(90, 120, "jpg")}});
    const std::vector<JobMessage> messages = run();
    ASSERT_EQ(messages.size(), 7U);
    EXPECT_EQ(messages[1].text, "[SKIP] image1.png");
    EXPECT_EQ(messages[3].text, "[SKIP] image2.jpg");
    EXPECT_EQ(messages[5].text, "Resized: 0, skipped: 2, failed: 0. " +
                                    human_size(fs::file_size(input())) + " → " +
                                    human_size(fs::file_size(output())));
    EXPECT_EQ(members_by_name(output()), members_by_name(input()));
}

// Flips a byte in the middle of a member's stored data. The first byte of a Deflate stream can be
// a block header whose flip leaves the inflated bytes, and so the CRC, unchanged.
void corrupt_middle_of_member(const fs::path& zip_path, std::string_view member_name) {
    std::string bytes = testing::read_bytes(zip_path);
    // Reads a 16-bit number with the low byte first, as ZIP stores it. The step through unsigned
    // char matters: where char is signed, a byte of 0x80 or more would otherwise turn into a huge
    // value when widened.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    // Visits the local file headers by their signature. The header of the wanted member leads to
    // its data directly, so the central directory is not needed.
    for (std::size_t pos = 0; (pos = bytes.find("PK\x03\x04", pos)) != std::string::npos;
         pos += 4) {
        // In a local header the name starts at offset 30, its length is at 26 and the length of
        // the extra field at 28.
        const std::size_t name_length = u16(pos + 26);
        if (std::string_view(bytes).substr(pos + 30, name_length) == member_name) {
            // The compressed size is a 32-bit field at offset 18, put together from its two
            // halves. The archive has to carry the size in the local header; a writer that leaves
            // it to a record after the data would have 0 here.
            const std::size_t compressed = u16(pos + 18) | u16(pos + 20) << 16;
            // The data starts after the fixed 30 bytes, the name and the extra field. For a name
            // of 19 bytes, no extra field and 1000 bytes of data, the byte changed is at pos + 30
            // + 19 + 0 + 500 = pos + 549.
            const std::size_t at = pos + 30 + name_length + u16(pos + 28) + compressed / 2;
            // XOR with a value other than zero changes the byte whatever it was. The length stays
            // the same, so all the offsets in the archive remain right and the data alone is
            // damaged.
            bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
            testing::write_bytes(zip_path, bytes);
            return;
        }
    }
    // Reached when no header has the name. A misspelled name then fails the test here and does not
    // leave the archive undamaged without a word.
    FAIL() << "no member " << member_name;
}

TEST_F(Job, ends_every_refused_workbook_with_one_error_and_leaves_the_output_alone) {
    const std::string png = testing::make_picture(300, 200, "png");
    // The extra members go after the basic parts. So "../evil.txt" really is the last member, and
    // refusing it without having posted anything means that the names were looked at up to the end
    // before any picture was worked on.
    auto workbook = [](std::vector<Member> extra) {
        std::vector<Member> members = testing::workbook_members();
        members.insert(members.end(), extra.begin(), extra.end());
        return members;
    };
    // One refused workbook: the members to write, which of them to damage afterwards (empty for
    // none) and the message expected.
    struct Case {
        std::string name;
        std::vector<Member> members;
        std::string corrupt;  // member whose stored data is damaged after writing
        std::string message;
    };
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
    // Put in place of the output before each case. The check that the same bytes are still there
    // afterwards shows that a refused workbook costs the user nothing of an earlier result.
    const std::string existing = "the output of an earlier run";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_zip(input(), c.members);
        // The damage is done after writing, so the archive holds the checksum of the good data and
        // no longer matches it.
        if (!c.corrupt.empty()) {
            corrupt_middle_of_member(input(), c.corrupt);
        }
        testing::write_bytes(output(), existing);

        const std::vector<JobMessage> messages = run();

        // A single message means that the workbook was refused before "total" was posted, and so
        // before any picture was handled.
        ASSERT_EQ(messages.size(), 1U) << ::testing::PrintToString(messages);
        expect_error_with_log(messages[0], c.message);
        EXPECT_EQ(testing::read_bytes(output()), existing);
        EXPECT_FALSE(fs::exists(scratch_ / "evil.txt"));
        EXPECT_FALSE(fs::exists(temporary_output_path(output())));
    }
}

// The archive test itself has to turn this workbook down. An error alone would not show that, as a
// failure halfway through extraction would look much the same; hence the watch on the stages.
TEST_F(Job, refuses_an_overlapping_member_bomb_before_extracting) {
    testing::write_bytes(input(), testing::overlapping_zip(
                                      {"[Content_Types].xml", "xl/media/a.png", "xl/media/b.png"},
                                      std::string(1000, 'x')));
    testing::write_bytes(output(), "the output of an earlier run");
    bool extracted = false;
    JobOptions options;
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        // Once true it stays true, even though later stages call this too.
        extracted = extracted || stage == "extract";
    };
    const std::vector<JobMessage> messages = run(150, 150, options);
    ASSERT_EQ(messages.size(), 1U);
    expect_error_with_log(messages[0], "Input archive test failed: [Content_Types].xml");
    EXPECT_FALSE(extracted);
    EXPECT_EQ(testing::read_bytes(output()), "the output of an earlier run");
}

// Regression: two jobs on one output each deleted or renamed the other's "<output>.tmp", and one
// reported the other's workbook as its own.
TEST_F(Job, a_second_job_on_the_same_output_fails_at_once) {
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")}});
    // What a killed job leaves is no claim: it goes as before.
    testing::write_bytes(temporary_output_path(output()), "a killed job's half-written output");
    testing::write_bytes(fs::path(temporary_output_path(output()).string() + ".lock"), "");
    std::vector<JobMessage> second;
    JobOptions options;
    // The second job runs to its end inside the callback of the first, which is then between
    // extraction and its pictures. The two are thus sure to overlap, with no threads or waiting
    // involved.
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        if (stage == "extract") {
            JobQueue queue;
            // Called without options, so the second job does not use this callback; with it, it
            // could start a third job in turn.
            process_excel({input(), output(), 150, 150}, queue, places_);
            while (std::optional<JobMessage> m = queue.try_take()) {
                second.push_back(std::move(*m));
            }
        }
    };
    const std::vector<JobMessage> first = run(150, 150, options);
    ASSERT_EQ(first.back().kind, "done") << first.back().text;
    // One message, the error: the second job gives up before it posts a "total" and does not wait
    // for the first to finish.
    ASSERT_EQ(second.size(), 1U);
    expect_error_with_log(second[0],
                          "Another job is writing this output: " + path_to_utf8(output()));
    // The basic parts and the one picture: the output is the complete workbook of the first job,
    // in spite of the second attempt.
    EXPECT_EQ(testing::read_zip(output()).size(), testing::workbook_members().size() + 1);
    // The prefix ends in a dot, so the output itself does not match it, while the temporary output
    // and its lock file do.
    EXPECT_FALSE(testing::has_entry_with_prefix(scratch_.path(), "Book_small.xlsx."));
}

// The failure text and the log say what the library found, and what a workbook holds cannot
// forge a line of its own.
TEST_F(Job, failures_name_the_member_and_keep_the_reason) {
    const std::string png = testing::make_picture(300, 200, "png");
    // make writes the input for a case, as some need changes to the finished archive. message runs
    // up to and including "Log: ", so that what follows it in the text is the path of the log.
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
             // Written under two names of equal length and renamed in the finished bytes
             // afterwards, so the archive gets the same name twice without asking a ZIP writer to
             // produce that.
             testing::write_workbook(in,
                                     {{"xl/media/imageA.png", png}, {"xl/media/imageB.png", png}});
             std::string bytes = testing::read_bytes(in);
             // The name stands in the local header and again in the central directory, and both
             // have to change. A changed name no longer matches, so the search moves on and ends
             // by itself. Index 5 of "imageB.png" is the "B"; one letter replaces another, so no
             // offset moves.
             for (std::size_t at; (at = bytes.find("imageB.png")) != std::string::npos;) {
                 bytes[at + 5] = 'A';
             }
             testing::write_bytes(in, bytes);
         },
         "File already exists: xl/media/imageA.png\n\nLog: ",
         "File already exists: xl/media/imageA.png"},
        {"line break in an unsafe name",
         [&](const fs::path& in) {
             // The name holds a real line break. It must come out as a backslash and an "n";
             // printed as it is, the rest of the name would stand on a line of its own and look
             // like a log line.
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
        const fs::path log = path_from_utf8(messages[0].text.substr(c.message.size()));
        // The log is printed when the check fails, since the scratch folder may be gone by the
        // time someone wants to read it.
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
    const std::vector<JobMessage> messages = run();
    ASSERT_EQ(messages.back().kind, "done") << messages.back().text;
    // rfind with position 0 tries the start of the text and nothing else, so this asks whether the
    // line begins with the prefix. The reason after it is the library's and is left open.
    EXPECT_EQ(messages[1].text.rfind("[ERROR] a\\n[OK] totally.png: ", 0), 0U)
        << messages[1].text;
    EXPECT_EQ(messages[3].text, "[SKIP] b\\t.png");
    // Covers every message of the job, the summary and the output path included, since a raw line
    // break in any of them could split it when shown.
    for (const JobMessage& m : messages) {
        EXPECT_EQ(m.text.find_first_of("\n\r\t"), std::string::npos) << m.text;
    }
}

TEST_F(Job, passes_on_the_library_message_for_unreadable_input) {
    struct Case {
        std::string name;
        std::string bytes;  // empty: no input file at all
    };
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")}});
    // The bytes of a valid workbook, half of which make the truncated case. A ZIP keeps its
    // directory at the end, so the half that is kept starts like a proper archive but has lost its
    // list of members.
    const std::string whole = testing::read_bytes(input());
    const Case cases[] = {
        {"missing input", ""},
        {"not a ZIP archive", "plain text, no archive here"},
        {"truncated archive", whole.substr(0, whole.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(input());
        // An empty string stands for no file at all, so this table cannot express a file of zero
        // bytes.
        if (!c.bytes.empty()) {
            testing::write_bytes(input(), c.bytes);
        }
        testing::write_bytes(output(), "earlier");

        const std::vector<JobMessage> messages = run();

        ASSERT_EQ(messages.size(), 1U);
        ASSERT_EQ(messages[0].kind, "error");
        // The wording belongs to the library and differs from case to case. What is checked is
        // that some text stands before the "Log:" part, so that the user gets a reason and not
        // just a path.
        const std::size_t log_at = messages[0].text.find("\n\nLog: ");
        ASSERT_NE(log_at, std::string::npos) << messages[0].text;
        EXPECT_GT(log_at, 0U) << "the failure has no message";
        EXPECT_EQ(testing::read_bytes(output()), "earlier");
    }
}

TEST_F(Job, reports_a_packing_failure_after_the_picture_messages) {
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")},
                             {"xl/media/image2.png", testing::make_picture(100, 100, "png")}});
    // arrange prepares the disk so that packing to this output fails; the input is a good workbook
    // in both cases.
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
             // The folder has something in it, so removing it like a single leftover file does not
             // work and the name stays taken.
             fs::create_directories(temporary_output_path(out) / "inside");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(c.output);
        // Remembers the output as it was, or nothing if there was none. The end of the loop uses
        // it to tell the two cases apart.
        const std::optional<std::string> earlier =
            fs::exists(c.output) ? std::optional(testing::read_bytes(c.output)) : std::nullopt;
        JobQueue queue;
        // Called directly because run() has a fixed output. The check for a leftover temporary
        // folder is therefore repeated at the end of the loop.
        process_excel({input(), c.output, 150, 150}, queue, places_);
        std::vector<std::string> kinds;
        std::optional<JobMessage> last;
        while (std::optional<JobMessage> m = queue.try_take()) {
            kinds.push_back(m->kind);
            last = std::move(m);
        }
        // Both pictures are reported in full and the error comes after them. There is neither
        // "sizes" nor "done", as those describe an output that exists.
        EXPECT_EQ(kinds, (std::vector<std::string>{"total", "log", "progress", "log", "progress",
                                                   "error"}));
        ASSERT_TRUE(last.has_value());
        const std::size_t log_at = last->text.find("\n\nLog: ");
        ASSERT_NE(log_at, std::string::npos) << last->text;
        EXPECT_GT(log_at, 0U) << "the failure has no message";
        if (earlier) {
            EXPECT_EQ(testing::read_bytes(c.output), *earlier);
        } else {
            // The job must not create the folder that was asked for but does not exist.
            EXPECT_FALSE(fs::exists(c.output.parent_path()));
        }
        EXPECT_FALSE(testing::has_entry_with_prefix(temp_dir(), "Travik_"));
    }
}

TEST_F(Job, still_ends_with_an_error_when_no_log_can_be_written) {
    // No pictures means no xl/media folder, which gives a simple, known failure whose log then
    // cannot be written either.
    testing::write_workbook(input(), {});
    testing::write_bytes(scratch_ / "a file", "");
    places_.log_dir = scratch_ / "a file" / "logs";  // a folder cannot be made under a file

    const std::vector<JobMessage> messages = run();

    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].kind, "error");
    // The real failure comes first and the trouble with the log second, so that the one does not
    // hide the other. The reason itself depends on the system and is just required to be there.
    const std::string prefix = "xl/media not found\n\nNo failure log could be written: ";
    EXPECT_EQ(messages[0].text.substr(0, prefix.size()), prefix) << messages[0].text;
    EXPECT_GT(messages[0].text.size(), prefix.size()) << "the reason is missing";
}

TEST_F(Job, formats_each_line_in_the_language_current_when_it_is_posted) {
    const std::string png = testing::make_picture(300, 200, "png");
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", png},
                             {"xl/media/image2.png", png},
                             {"xl/media/image3.png", testing::make_picture(110, 110, "png")}});
    JobOptions options;
    // The window switches language on its own thread; here the switch lands between pictures.
    options.on_stage = [](std::string_view stage, std::chrono::nanoseconds) {
        if (stage == "picture") {
            set_current_language(Language::zh_CN);
        }
    };

    const std::vector<JobMessage> messages = run(150, 150, options);

    ASSERT_EQ(messages.size(), 9U);
    EXPECT_EQ(messages[1].text, "[OK] image1.png: 300×200 → 150×100");
    EXPECT_EQ(messages[3].text, "[成功] image2.png: 300×200 → 150×100");
    EXPECT_EQ(messages[5].text, "[跳过] image3.png");
    // The file sizes come after these counts in the same message, so just the beginning is
    // compared.
    EXPECT_EQ(
        messages[7].text.substr(0, std::string_view("已缩小：2，已跳过：1，失败：0。").size()),
        "已缩小：2，已跳过：1，失败：0。");
}

TEST_F(Job, reports_the_time_of_each_stage) {
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")}});
    struct Case {
        unsigned threads;
        std::vector<std::string> stages;
    };
    // "members" is reported with several workers and not with one, and then before "pack" ends.
    // Whoever adds or moves a stage has to change these lists, since the order is compared too.
    const Case cases[] = {
        {1, {"extract", "picture", "pictures", "pack"}},
        {4, {"extract", "picture", "pictures", "members", "pack"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threads);
        std::vector<std::string> stages;
        // Keeps the last time for each stage. With a single picture in the workbook, "picture"
        // occurs once and nothing is overwritten.
        std::map<std::string, std::chrono::nanoseconds> times;
        JobOptions options;
        options.threads = c.threads;
        options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds elapsed) {
            stages.emplace_back(stage);
            times[std::string(stage)] = elapsed;
        };
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(run(150, 150, options).back().kind, "done");
        const auto whole = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(stages, c.stages);
        // Each stage's time is its own part of the job: within the whole, the picture within
        // the loop, and the steps one after another add up to no more than the whole.
        EXPECT_GT(times["picture"].count(), 0);
        EXPECT_LE(times["picture"], times["pictures"]);
        // "members" is left out of the sum because it lies inside packing; added to it, the same
        // time would count twice. "picture" is left out for the same reason, as a part of
        // "pictures".
        EXPECT_LE(times["extract"] + times["pictures"] + times["pack"], whole);
    }
}

// Pictures side by side, within a memory budget or not, post what one after another posts,
// and the output holds the same members.
TEST_F(Job, same_messages_and_members_whatever_the_workers) {
    std::vector<Member> pictures;
    const char* formats[] = {"png", "jpg", "webp", "tif", "bmp"};
    for (int i = 0; i < 15; ++i) {
        const char* format = formats[i % 5];
        // All pictures are 180 high, above the limit of 150, so all of them need work. Every
        // fourth is 140 wide and the others 210 to 340, which gives them different sizes and so
        // lets them finish in a different order than they started.
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + "." + format,
                            testing::make_picture(i % 4 == 0 ? 140 : 200 + 10 * i, 180, format)});
    }
    pictures.push_back({"xl/media/image16.png", "not a picture"});
    pictures.push_back({"xl/media/anim.gif", "GIF89a"});
    std::string sheet;
    // A large member that is no picture gives packing real work to divide among the workers.
    for (int i = 0; i < 20000; ++i) {
        sheet += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i % 97) +
                 "</v></c></row>";
    }
    pictures.push_back({"xl/worksheets/sheet2.xml", sheet});
    testing::write_workbook(input(), pictures);

    // One worker gives the reference. Its messages and members are what each of the other settings
    // must reproduce exactly.
    JobOptions sequential;
    sequential.threads = 1;
    const std::vector<JobMessage> expected = run(150, 150, sequential);
    ASSERT_EQ(expected.back().kind, "done") << expected.back().text;
    const auto expected_members = members_by_name(output());

    JobOptions many;
    many.threads = 8;
    JobOptions tight = many;
    tight.memory_budget = 1;  // one picture at a time, however many workers
    for (const JobOptions& options : {JobOptions{}, many, tight}) {
        SCOPED_TRACE(std::to_string(options.threads) + " workers, budget " +
                     std::to_string(options.memory_budget));
        // Removed before each run, so that the members compared below cannot be left from the run
        // before.
        fs::remove(output());
        // The summary is compared as well, so the size of the output has to agree as far as it is
        // shown.
        EXPECT_EQ(run(150, 150, options), expected);
        EXPECT_EQ(members_by_name(output()), expected_members);
        EXPECT_EQ(testing::workbook_format_problems(output()), std::vector<std::string>{});
    }
}

// libvips keeps one error text for the whole process: many pictures failing at the same moment
// must each report their own.
TEST_F(Job, pictures_failing_side_by_side_keep_their_own_messages) {
    // Each JPEG declares a different sample precision, which libjpeg names when it refuses it.
    const std::string jpeg = testing::make_picture(300, 200, "jpg");
    // 0xFF 0xC0 opens the frame header of a baseline JPEG. Two bytes of length follow and then the
    // sample precision, which puts it at sof + 4.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    constexpr int COUNT = 32;
    std::vector<Member> pictures;
    for (int i = 0; i < COUNT; ++i) {
        std::string bad = jpeg;
        // Picture i declares a precision of 20 + i, so 20 to 51 for the 32 pictures. Each refusal
        // thus names a number that belongs to one picture, and a mixed-up message can be told from
        // the right one.
        bad[sof + 4] = static_cast<char>(20 + i);
        pictures.push_back({"xl/media/bad" + std::to_string(i) + ".jpg", bad});
        pictures.push_back({"xl/media/good" + std::to_string(i) + ".jpg", jpeg});
    }
    testing::write_workbook(input(), pictures);
    JobOptions options;
    options.threads = 8;

    const std::vector<JobMessage> messages = run(150, 150, options);

    // 64 pictures with two messages each, plus "total", "sizes" and "done": 131. Failing pictures
    // do not end the job.
    ASSERT_EQ(messages.size(), 1 + 2 * pictures.size() + 2);
    std::size_t failures = 0;
    for (const JobMessage& m : messages) {
        if (m.kind != "log" || m.text.rfind("[ERROR] ", 0) != 0) {
            continue;
        }
        ++failures;
        // "[ERROR] " has 8 characters. In "[ERROR] bad7.jpg: ..." the colon is at 16, so 16 - 8 =
        // 8 characters are taken, "bad7.jpg". The name holds no colon of its own.
        const std::string name = m.text.substr(8, m.text.find(':') - 8);
        SCOPED_TRACE(m.text);
        ASSERT_EQ(name.rfind("bad", 0), 0U);
        // stoi stops at the first character that is no digit, so "7.jpg" gives 7, and this picture
        // has to report precision 27.
        const int i = std::stoi(name.substr(3));
        EXPECT_NE(m.text.find("precision " + std::to_string(20 + i)), std::string::npos);
        // Starts one place after the first "precision" and expects no second. The check before it
        // cannot see this case, since the picture's own number would be there too.
        EXPECT_EQ(m.text.find("precision", m.text.find("precision") + 1), std::string::npos)
            << "another picture's message leaked in";
    }
    // Without this count the loop would also pass if no picture had failed at all.
    EXPECT_EQ(failures, static_cast<std::size_t>(COUNT));
}

// A failure that is not a picture's own fails the job where one after another would: at that
// picture, after the messages of the pictures before it, with nothing left running.
TEST_F(Job, a_picture_that_fails_the_job_stops_it_at_that_picture) {
    std::vector<Member> pictures;
    for (int i = 0; i < 12; ++i) {
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + ".png",
                            testing::make_picture(300, 200, "png")});
    }
    testing::write_workbook(input(), pictures);
    JobOptions options;
    options.threads = 4;
    options.memory_budget = 1;  // one picture in flight: the fifth has not started yet
    // After the first picture is posted, the fifth picture's file goes away, so reading its size
    // fails when its turn comes.
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        // Runs after each picture. Removing a file that is already gone is no error for
        // fs::remove, so the later calls do nothing.
        if (stage == "picture") {
            for (const fs::directory_entry& entry : fs::directory_iterator(temp_dir())) {
                fs::remove(entry.path() / "xl" / "media" / "image5.png");
            }
        }
    };
    const std::vector<JobMessage> messages = run(150, 150, options);
    // "total", two messages for each of the four pictures before the fifth, and the error: 10.
    // Picture 4 has its progress at 1 + 2 × 3 + 1 = 8.
    ASSERT_EQ(messages.size(), 1 + 4 * 2 + 1U);
    EXPECT_EQ(messages[8].kind, "progress");
    EXPECT_EQ(messages[8].index, 4U);
    EXPECT_EQ(messages.back().kind, "error");
    EXPECT_NE(messages.back().text.find("image5.png"), std::string::npos) << messages.back().text;
}

// A cancelled job stops where it is, leaves nothing of its own behind and the output as it was;
// once the output is in place it ends as usual.
TEST_F(Job, cancel_stops_the_job_and_leaves_nothing_behind) {
    std::vector<Member> pictures;
    for (int i = 0; i < 6; ++i) {
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + ".png",
                            testing::make_picture(300, 200, "png")});
    }
    std::string sheet;
    for (int i = 0; i < 20000; ++i) {
        sheet +=
            "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i) + "</v></c></row>";
    }
    pictures.push_back({"xl/worksheets/sheet2.xml", sheet});
    testing::write_workbook(input(), pictures);
    struct Case {
        std::string stage;  // cancel as this stage ends
        unsigned threads;
        std::size_t pictures_posted;  // before the job's last message
        bool done;
    };
    // The number of pictures posted follows from the stage: none after "extract", one after the
    // first "picture" and all six from "pictures" on. With four workers others may be under way
    // when the first is posted, but they must not be reported any more.
    const Case cases[] = {
        {"extract", 1, 0, false},  {"picture", 1, 1, false}, {"picture", 4, 1, false},
        {"pictures", 1, 6, false}, {"members", 4, 6, false},  // inside packing
        {"pack", 1, 6, true},                                 // the output is in place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage + " with " + std::to_string(c.threads) + " workers");
        testing::write_bytes(output(), "the output of an earlier run");
        // Earlier cases must not leave a log folder behind, as its absence is checked below.
        fs::remove_all(log_dir());
        // Atomic, because it is set in the callback while the job, which may be using several
        // threads, reads it.
        std::atomic<bool> cancel{false};
        JobOptions options;
        options.threads = c.threads;
        options.cancel = &cancel;
        options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
            if (stage == c.stage) {
                cancel = true;
            }
        };

        const std::vector<JobMessage> messages = run(150, 150, options);

        ASSERT_FALSE(messages.empty());
        const std::size_t progress = static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(),
                          [](const JobMessage& m) { return m.kind == "progress"; }));
        EXPECT_EQ(progress, c.pictures_posted);
        // A cancelled job ends with exactly one error, and a job cancelled after its output is in
        // place with none.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const JobMessage& m) { return m.kind == "error"; }),
                  c.done ? 0 : 1);
        if (c.done) {
            EXPECT_EQ(messages.back().kind, "done");
            EXPECT_NE(testing::read_bytes(output()), "the output of an earlier run");
        } else {
            // The whole message is compared, so there must be no "Log:" part after the word,
            // unlike with a failure.
            EXPECT_EQ(messages.back(), (JobMessage{"error", "Interrupted", 0, 0}));
            EXPECT_EQ(testing::read_bytes(output()), "the output of an earlier run");
            EXPECT_FALSE(fs::exists(log_dir())) << "an interruption is no failure to log";
        }
        EXPECT_FALSE(fs::exists(temporary_output_path(output())));
        // Also catches a lock file beside the temporary output, since its name starts the same
        // way.
        EXPECT_FALSE(testing::has_entry_with_prefix(scratch_.path(), "Book_small.xlsx.tmp"));
    }
}

// Jobs side by side on one pool and one memory budget post what each posts alone.
TEST_F(Job, jobs_sharing_a_pool_and_a_budget_post_what_they_post_alone) {
    std::vector<Member> pictures;
    for (int i = 0; i < 8; ++i) {
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + ".png",
                            testing::make_picture(200 + 10 * i, 180, "png")});
    }
    testing::write_workbook(input(), pictures);
    JobOptions alone;
    alone.threads = 1;
    const std::vector<JobMessage> expected = run(150, 150, alone);
    ASSERT_EQ(expected.back().kind, "done");

    const std::unique_ptr<WorkerPool> pool = start_job_pool(4);
    // Room for three pictures of the smallest size, 200×180, going by decoded bytes. Three jobs
    // with eight pictures each and four workers ask for more than that at times, so the jobs
    // really have to wait for one another.
    MemoryBudget budget(std::uint64_t{200} * 180 * DECODED_BYTES_PER_PIXEL * 3);
    JobOptions shared;
    // The options hold plain pointers, so the pool and the budget must outlive the jobs. Both are
    // declared before the threads, and the threads are joined before the test ends.
    shared.pool = pool.get();
    shared.budget = &budget;
    constexpr int JOBS = 3;
    // Made in full size at the start and not resized afterwards, because the threads hold
    // references to its elements. Each job has its own queue, so their messages cannot mix.
    std::vector<JobQueue> queues(JOBS);
    std::vector<std::thread> jobs;
    for (int j = 0; j < JOBS; ++j) {
        // j is captured by value: the loop changes it while the thread is starting. The rest is
        // captured by reference and stays alive until the join.
        jobs.emplace_back([&, j] {
            // One output per job, since a second job on the same output would be refused.
            const fs::path out = scratch_ / ("out" + std::to_string(j) + ".xlsx");
            process_excel({input(), out, 150, 150}, queues[static_cast<std::size_t>(j)], places_,
                          shared);
        });
    }
    // Joining first means that the queues hold everything when they are read below.
    for (std::thread& job : jobs) {
        job.join();
    }
    for (int j = 0; j < JOBS; ++j) {
        SCOPED_TRACE(j);
        std::vector<JobMessage> got;
        while (std::optional<JobMessage> m = queues[static_cast<std::size_t>(j)].try_take()) {
            got.push_back(std::move(*m));
        }
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i], expected[i]);  // all but "done", which names its own output
        }
        EXPECT_EQ(got.back().kind, "done");
    }
}

// Regression: pictures started largest first, so a small picture early in the list waited for
// every larger one after it and progress stood still. They start in list order now.
TEST_F(Job, pictures_start_in_the_order_they_are_reported) {
    std::vector<Member> pictures;
    for (int i = 0; i < 6; ++i) {
        // The sizes grow from 300×200 to 800×700 along the list, so that starting the largest
        // first would be the exact reverse of the order wanted.
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + ".png",
                            testing::make_picture(300 + 100 * i, 200 + 100 * i, "png")});
    }
    testing::write_workbook(input(), pictures);
    JobOptions options;
    options.threads = 4;
    options.memory_budget = 1;  // one picture at a time, in the order they start
    // Set once, at the first picture reported; the later calls return at the top and leave the
    // value alone.
    std::optional<std::size_t> done_when_first_posted;
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        if (stage != "picture" || done_when_first_posted) {
            return;
        }
        // Counts the later pictures whose file no longer has the bytes it was written with, which
        // means they have been worked on already. The loop starts at 1 because picture 0 is the
        // one just reported; i = 1 is image2.png.
        std::size_t done = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(temp_dir())) {
            for (std::size_t i = 1; i < pictures.size(); ++i) {
                const fs::path file =
                    entry.path() / "xl" / "media" / ("image" + std::to_string(i + 1) + ".png");
                done += testing::read_bytes(file) != pictures[i].data ? 1 : 0;
            }
        }
        done_when_first_posted = done;
    };
    ASSERT_EQ(run(150, 150, options).back().kind, "done");
    ASSERT_TRUE(done_when_first_posted);
    // The next picture may have ended meanwhile; the later ones have not even started.
    EXPECT_LE(*done_when_first_posted, 1U);
}

TEST_F(Job, works_in_a_private_travik_folder_of_the_temporary_folder) {
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(120, 90, "png")}});
    struct Seen {
        fs::path path;
        fs::perms perms;
        bool extracted;
    };
    std::vector<Seen> seen;
    JobOptions options;
    // The private folder exists just while the job runs, so it is examined from inside the job. By
    // the end of "extract" the contents of the workbook have to be in it.
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        if (stage == "extract") {
            for (const fs::directory_entry& entry : fs::directory_iterator(temp_dir())) {
                seen.push_back({entry.path(), entry.status().permissions(),
                                fs::exists(entry.path() / "xl" / "workbook.xml")});
            }
        }
    };
    ASSERT_EQ(run(150, 150, options).back().kind, "done");
    ASSERT_EQ(seen.size(), 1U);
    const std::string name = path_to_utf8(seen[0].path.filename());
    EXPECT_EQ(name.substr(0, 7), "Travik_") << name;
    // "Travik_" has 7 characters, and something must follow it, so that jobs running at the same
    // time can have folders of their own.
    EXPECT_GT(name.size(), 7U);
    EXPECT_TRUE(seen[0].extracted);
#ifndef _WIN32
    // The workbook's contents are not for other users of a shared temporary folder. (Windows
    // has no such mode bits: the user's own temporary folder is private by its access list.)
    EXPECT_EQ(seen[0].perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
}

#ifndef _WIN32
// The defaults: TMPDIR for the temporary folder, "TravikLogs" in HOME for the failure log.
TEST(JobDefaults, uses_tmpdir_and_the_home_folder) {
    const ScratchDir scratch;
    const fs::path tmp = scratch / "tmp";
    const fs::path home = scratch / "home";
    fs::create_directories(tmp);
    fs::create_directories(home);
    // Sets an environment variable for one scope. saved stays empty if the variable was not set
    // before, which is not the same as set to an empty text; the destructor uses that to choose
    // between setting and removing it.
    struct Env {
        std::string name;
        std::optional<std::string> saved;
        Env(std::string n, const fs::path& value) : name(std::move(n)) {
            if (const char* old = std::getenv(name.c_str())) {
                // Copies the text out before setenv is called, since the pointer from getenv may
                // no longer be valid after the variable changes.
                saved = old;
            }
            setenv(name.c_str(), value.c_str(), 1);
        }
        ~Env() {
            if (saved) {
                setenv(name.c_str(), saved->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    };
    // Declared after the scratch folder, so they are destroyed before it, and the variables no
    // longer point into it when it is removed.
    const Env tmpdir("TMPDIR", tmp);
    const Env home_env("HOME", home);
    const LanguageGuard en(Language::en);

    const fs::path input = scratch / "in.xlsx";
    testing::write_workbook(input, {});
    JobQueue queue;
    // Called without places, which is what makes the job fall back on its defaults. The workbook
    // has no pictures, so it fails and has to write a log, and the path in the message shows
    // where.
    process_excel({input, scratch / "out.xlsx", 800, 600}, queue);
    const std::optional<JobMessage> m = queue.try_take();
    ASSERT_TRUE(m.has_value());
    const std::string prefix =
        "xl/media not found\n\nLog: " + path_to_utf8(home / "TravikLogs") + "/";
    EXPECT_EQ(m->text.substr(0, prefix.size()), prefix) << m->text;
    EXPECT_FALSE(queue.try_take().has_value());
    EXPECT_TRUE(fs::is_empty(tmp));

    testing::write_workbook(input,
                            {{"xl/media/image1.png", testing::make_picture(120, 90, "png")}});
    // The same check for a job with a picture to handle: nothing may be left in the temporary
    // folder then either.
    process_excel({input, scratch / "out.xlsx", 800, 600}, queue);
    EXPECT_TRUE(fs::is_empty(tmp));
}
#endif

#ifndef _WIN32
// The output must still be a workbook that a real spreadsheet program reads with the same cells.
TEST(JobWithSpreadsheet, libreoffice_reads_the_same_cells_from_the_output) {
    // The shell returns zero when it finds soffice. Without it the test is skipped and not failed,
    // as LibreOffice is an optional tool here.
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "soffice (LibreOffice) is not on PATH";
    }
    const fs::path sample = path_from_utf8(TRAVIK_SOURCE_DIR) / "examples" / "sample.xlsx";
    if (!fs::exists(sample)) {
        GTEST_SKIP() << "no sample workbook at " << sample;
    }
    const ScratchDir scratch;
    const fs::path input = scratch / "survey.xlsx";
    const fs::path output = scratch / "survey_small.xlsx";
    // Works on a copy, so the sample in the source tree stays untouched. The names matter too: the
    // CSV files are named after the workbooks, so survey and survey_small do not overwrite each
    // other in the one output folder.
    fs::copy_file(sample, input);
    JobQueue queue;
    process_excel({input, output, 1600, 1200}, queue, {scratch / "logs", scratch.path()});
    std::optional<JobMessage> last;
    while (std::optional<JobMessage> m = queue.try_take()) {
        last = std::move(m);
    }
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->kind, "done") << last->text;

    // A private profile, so the test neither uses nor locks the user's LibreOffice settings; the
    // timeout keeps a stuck office process from hanging the test run.
    const fs::path csv = scratch / "csv";
    // Both workbooks are converted by a single call, with the same settings, so a difference
    // between the CSV files comes from the workbooks. Output and errors go to a file, which is
    // shown if the call fails.
    const std::string command =
        "cd '" + scratch.path().string() +
        "' && timeout 180 soffice -env:UserInstallation=file://" + (scratch / "profile").string() +
        " --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' "
        "--outdir '" +
        csv.string() + "' '" + input.string() + "' '" + output.string() + "' >'" +
        (scratch / "soffice.log").string() + "' 2>&1";
    // When the time runs out, timeout ends with a status other than zero, so a stuck conversion
    // shows up here as a failure as well.
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << testing::read_bytes(scratch / "soffice.log");

    const std::string before = testing::read_bytes(csv / "survey.csv");
    const std::string after = testing::read_bytes(csv / "survey_small.csv");
    // Known cells, one in Latin and one in Chinese script, must be there first. Otherwise two
    // empty or equally garbled CSV files would pass as equal.
    EXPECT_NE(before.find("Harbour north"), std::string::npos) << before;
    EXPECT_NE(before.find("林志明"), std::string::npos) << before;
    EXPECT_EQ(after, before);
}
#endif

}  // namespace
}  // namespace travik

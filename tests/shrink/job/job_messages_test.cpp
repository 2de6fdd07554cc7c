/*
 * Checks the messages a job posts and the workbook it writes. The log_line tests format hand-built
 * results; the fixture tests write a workbook to input(), call run() and examine the returned
 * list. A successful run gives one "total", a "log" and "progress" pair per picture, then "sizes"
 * and "done", so picture i, counted from 0, has its log line at index 1 + 2i. Several tests then
 * compare the output's members with the input's. The current language is shared state, so tests
 * that change it do so under a LanguageGuard. The last test works without the fixture and compares
 * CSV exports made by LibreOffice.
 */
#include "shrink/job/job.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/job/human_size.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {
namespace {

using testing::Member;
using testing::ScratchDir;

TEST(log_line, has_one_form_per_status_in_the_current_language) {
    const ImageResult resized{"resized", "image3.png", {2560, 1920}, {1600, 1200}, ""};
    const ImageResult skipped{"skipped", "a.jpg", {10, 10}, {10, 10}, ""};
    const ImageResult failed{"failed", "image9.png", {}, {}, "not a known file format"};
    {
        // The inner block ends this guard before the Chinese one starts, so each saves and
        // restores its own language.
        const LanguageGuard en(Language::en);
        EXPECT_EQ(log_line(resized), "[OK] image3.png: 2560×1920 → 1600×1200");
        EXPECT_EQ(log_line(skipped), "[SKIP] a.jpg");
        EXPECT_EQ(log_line(failed), "[ERROR] image9.png: not a known file format");
    }
    const LanguageGuard zh(Language::zh_TW);
    EXPECT_EQ(log_line(skipped), "[略過] a.jpg");
}

TEST(log_line, says_a_picture_kept_at_its_size_was_stored_with_fewer_colours) {
    // Only PNG palette mode rewrites a picture that fits; a scaled one reads as always.
    const ImageResult kept{"resized", "image1.png", {640, 400}, {640, 400}, ""};
    // The suffix depends on the two sizes: equal ones on a "resized" result add it, while
    // 2560×1920 to 1600×1200 does not.
    const ImageResult scaled{"resized", "image2.png", {2560, 1920}, {1600, 1200}, ""};
    const LanguageGuard en(Language::en);
    EXPECT_EQ(log_line(kept), "[OK] image1.png: 640×400 → 640×400 (stored with fewer colours)");
    EXPECT_EQ(log_line(scaled), "[OK] image2.png: 2560×1920 → 1600×1200");
    // A plain switch is enough here, because the guard above still restores the language it saved
    // at the start.
    set_current_language(Language::zh_CN);
    EXPECT_EQ(log_line(kept), "[成功] image1.png: 640×400 → 640×400（以较少颜色保存）");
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

    // One "total", a pair for each of 12 pictures, then "sizes" and "done": 27 messages. This has
    // to be fatal, since the fixed indexes below rely on it.
    ASSERT_EQ(messages.size(), 1 + 12 * 2 + 2);
    const std::string failed_prefix = "[ERROR] image9.png: ";
    // image9.png is the ninth picture, index 8, so its log line is message 1 + 8 * 2 = 17. The
    // reason after the prefix comes from the picture library, so the test takes the actual line
    // into the expected list and checks only that some reason is there.
    const std::string failed_line = messages[1 + 8 * 2].text;
    ASSERT_EQ(failed_line.substr(0, failed_prefix.size()), failed_prefix);
    EXPECT_GT(failed_line.size(), failed_prefix.size()) << "the library's message is missing";

    // Sizes keep the proportions within 150×150. For 301×200 the factor is 150/301, which gives a
    // height of 99.7, rounded to 100. A picture of exactly 150×150 already fits and is skipped.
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
    for (std::size_t i = 0; i < 12; ++i) {
        expected.push_back({"log", lines[i], 0, 0});
        // Progress counts finished pictures, so it runs from 1 to 12, and a skipped or failed
        // picture advances it like a resized one.
        expected.push_back({"progress", "", i + 1, 12});
    }
    const std::string summary = "Resized: 9, skipped: 2, failed: 1. " +
                                human_size(fs::file_size(input())) + " → " +
                                human_size(fs::file_size(output()));
    expected.push_back({"sizes", summary, 0, 0});
    expected.push_back({"done", path_to_utf8(output()), 0, 0});
    EXPECT_EQ(messages, expected);

    // Everything but the resized pictures comes back byte for byte, and nothing else is added.
    const auto before = members_by_name(input());
    const auto after = members_by_name(output());
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, data] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.contains(name));
        // True for the nine pictures above the limits. The three excluded names are the two that
        // fit and the one that cannot be read; members outside xl/media/ are never resized.
        const bool resized = name.find("/image3.") == std::string::npos &&
                             name.find("/image7.") == std::string::npos &&
                             name.find("/image9.") == std::string::npos &&
                             name.starts_with("xl/media/");
        // Works in both directions: a resized picture must differ from its original, and any other
        // member must be identical to it.
        EXPECT_EQ(after.at(name) == data, !resized);
    }
}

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
    // Natural order compares the numbers by value, so image2 comes before image10, and ignores
    // case, so IMAGE3.PNG falls between image2 and image6. The nested picture, the GIF and the EMF
    // get no line at all.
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
        // The search always succeeds, because the three names are taken from the list above;
        // it->data relies on that.
        const auto it = std::find_if(members.begin(), members.end(),
                                     [&](const Member& m) { return m.name == untouched; });
        ASSERT_TRUE(after.contains(std::string(untouched)));
        EXPECT_EQ(after.at(std::string(untouched)), it->data);
    }
    EXPECT_TRUE(after.contains("xl/media/image6.__resize_tmp__.png"));
    // With the names found above, an equal count shows that no member was lost and none was added.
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
    for (const unsigned threads : {1U, 4U}) {
        SCOPED_TRACE(threads);
        // Without this, the second round could be judged by the output the first one left.
        fs::remove(output());
        JobOptions options;
        options.threads = threads;
        const std::vector<JobMessage> messages = run(150, 150, options);
        ASSERT_EQ(messages.back().kind, "done") << messages.back().text;
        // Only two of the five members are pictures directly in xl/media/. The .png.bak member
        // lies there too, but its ending is not a supported one.
        EXPECT_EQ(messages[0].count, 2U);
        const auto after = members_by_name(output());
        EXPECT_EQ(after.size(), testing::workbook_members().size() + members.size());
        for (const Member& m : members) {
            SCOPED_TRACE(m.name);
            ASSERT_TRUE(after.contains(m.name));
            if (m.name != "xl/media/image1.png") {
                // Compared inside EXPECT_TRUE so that a failure does not print whole pictures as
                // text.
                EXPECT_TRUE(after.at(m.name) == m.data);
            }
        }
        // The temporary-like name is listed first: the two names agree up to "image1.", and there
        // "_" sorts before "p".
        EXPECT_EQ(messages[1].text, "[SKIP] image1.__resize_tmp__.png");
        EXPECT_EQ(messages[3].text, "[OK] image1.png: 300×200 → 150×100");
        // Shows that the resized data reached the member image1.png itself, while the loop above
        // shows that its temporary-like neighbour kept its own.
        EXPECT_NE(after.at("xl/media/image1.png"), big);
    }
}

TEST_F(Job, repacks_a_workbook_whose_pictures_all_fit) {
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(120, 90, "png")},
                             {"xl/media/image2.jpg", testing::make_picture(90, 120, "jpg")}});
    const std::vector<JobMessage> messages = run();
    // 1 + 2 * 2 + 2 messages: even with nothing to resize, the job goes through to "sizes" and
    // "done" and writes an output.
    ASSERT_EQ(messages.size(), 7U);
    EXPECT_EQ(messages[1].text, "[SKIP] image1.png");
    EXPECT_EQ(messages[3].text, "[SKIP] image2.jpg");
    EXPECT_EQ(messages[5].text, "Resized: 0, skipped: 2, failed: 0. " +
                                    human_size(fs::file_size(input())) + " → " +
                                    human_size(fs::file_size(output())));
    EXPECT_EQ(members_by_name(output()), members_by_name(input()));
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
        // The expected lines need this call to come after image1.png's line is formatted and
        // before that of image2.png. Later calls set the same language again. The fixture's guard
        // restores the earlier one after the test.
        if (stage == "picture") {
            set_current_language(Language::zh_CN);
        }
    };

    const std::vector<JobMessage> messages = run(150, 150, options);

    ASSERT_EQ(messages.size(), 9U);
    EXPECT_EQ(messages[1].text, "[OK] image1.png: 300×200 → 150×100");
    EXPECT_EQ(messages[3].text, "[成功] image2.png: 300×200 → 150×100");
    EXPECT_EQ(messages[5].text, "[跳过] image3.png");
    // Only the start of the summary is compared, since the file sizes follow it. The length is
    // counted in bytes, as substr needs, not in characters.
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
    // The expected order is that in which the stages report their end. A job with several workers
    // reports one more, "members", between "pictures" and "pack".
    const Case cases[] = {
        {1, {"extract", "picture", "pictures", "pack"}},
        {4, {"extract", "picture", "pictures", "members", "pack"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threads);
        std::vector<std::string> stages;
        std::map<std::string, std::chrono::nanoseconds> times;
        JobOptions options;
        options.threads = c.threads;
        options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds elapsed) {
            stages.emplace_back(stage);
            // A repeated stage would overwrite its earlier time. The workbook has a single
            // picture, so "picture" is reported once and can be compared directly with "pictures".
            times[std::string(stage)] = elapsed;
        };
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(run(150, 150, options).back().kind, "done");
        const auto whole = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(stages, c.stages);
        // Each stage's time is its own part of the job: the picture within the pictures, and
        // the steps one after another add up to no more than the whole. With several workers
        // the pictures start while the input is still being extracted.
        EXPECT_GT(times["picture"].count(), 0);
        EXPECT_LE(times["picture"], times["pictures"]);
        // With four workers, extraction overlaps the pictures, and adding both could exceed the
        // whole time. Its time is then left out of the sum and checked alone below.
        EXPECT_LE((c.threads == 1 ? times["extract"] : std::chrono::nanoseconds(0)) +
                      times["pictures"] + times["pack"],
                  whole);
        EXPECT_LE(times["extract"], whole);
    }
}

#ifndef _WIN32
// The output must still be a workbook that a real spreadsheet program reads with the same cells.
TEST(JobWithSpreadsheet, libreoffice_reads_the_same_cells_from_the_output) {
    // A missing program or sample skips the test instead of failing it, so the suite also runs on
    // machines without LibreOffice.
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
    fs::copy_file(sample, input);
    JobQueue queue;
    process_excel({input, output, 1600, 1200}, queue, {scratch / "logs", scratch.path()});
    std::optional<JobMessage> last;
    while (std::optional<JobMessage> m = queue.try_take()) {
        // Keeps only the newest message, so after the loop this is the one that ended the job.
        last = std::move(m);
    }
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->kind, "done") << last->text;

    // A private profile, so the test neither uses nor locks the user's LibreOffice settings; the
    // timeout keeps a stuck office process from hanging the test run.
    const fs::path csv = scratch / "csv";
    // Both workbooks are converted by one command with the same settings, so a difference between
    // the CSV files comes from the workbooks. All output goes to soffice.log, which the assertion
    // below prints on failure. When the time limit expires, timeout returns a non-zero status, and
    // that fails the test as well.
    const std::string command =
        "cd '" + scratch.path().string() +
        "' && timeout 180 soffice -env:UserInstallation=file://" + (scratch / "profile").string() +
        " --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' "
        "--outdir '" +
        csv.string() + "' '" + input.string() + "' '" + output.string() + "' >'" +
        (scratch / "soffice.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << testing::read_bytes(scratch / "soffice.log");

    const std::string before = testing::read_bytes(csv / "survey.csv");
    const std::string after = testing::read_bytes(csv / "survey_small.csv");
    // These two cells prove that the export holds real data, including non-ASCII text; otherwise
    // two equally empty files would pass the comparison below.
    EXPECT_NE(before.find("Harbour north"), std::string::npos) << before;
    EXPECT_NE(before.find("林志明"), std::string::npos) << before;
    EXPECT_EQ(after, before);
}
#endif

}  // namespace
}  // namespace travik

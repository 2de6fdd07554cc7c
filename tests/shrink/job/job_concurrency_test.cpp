#include "shrink/job/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/job/memory_budget.h"
#include "shrink/job/picture_runner.h"
#include "shrink/job/pool.h"
#include "shrink/platform.h"
#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/zip_layout.h"
#include "texts/texts.h"

namespace travik {
namespace {

using testing::Member;
using testing::ScratchDir;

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
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        if (stage == "extract") {
            JobQueue queue;
            process_excel({input(), output(), 150, 150}, queue, places_);
            while (std::optional<JobMessage> m = queue.try_take()) {
                second.push_back(std::move(*m));
            }
        }
    };
    const std::vector<JobMessage> first = run(150, 150, options);
    ASSERT_EQ(first.back().kind, "done") << first.back().text;
    ASSERT_EQ(second.size(), 1U);
    expect_error_with_log(second[0],
                          "Another job is writing this output: " + path_to_utf8(output()));
    EXPECT_EQ(testing::read_zip(output()).size(), testing::workbook_members().size() + 1);
    EXPECT_FALSE(testing::has_entry_with_prefix(scratch_.path(), "Book_small.xlsx."));
}

// Pictures side by side, within a memory budget or not, post what one after another posts,
// and the output holds the same members.
TEST_F(Job, same_messages_and_members_whatever_the_workers) {
    std::vector<Member> pictures;
    const char* formats[] = {"png", "jpg", "webp", "tif", "bmp"};
    for (int i = 0; i < 15; ++i) {
        const char* format = formats[i % 5];
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + "." + format,
                            testing::make_picture(i % 4 == 0 ? 140 : 200 + 10 * i, 180, format)});
    }
    pictures.push_back({"xl/media/image16.png", "not a picture"});
    pictures.push_back({"xl/media/anim.gif", "GIF89a"});
    std::string sheet;
    for (int i = 0; i < 20000; ++i) {
        sheet += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i % 97) +
                 "</v></c></row>";
    }
    pictures.push_back({"xl/worksheets/sheet2.xml", sheet});
    testing::write_workbook(input(), pictures);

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
        fs::remove(output());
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
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    constexpr int COUNT = 32;
    std::vector<Member> pictures;
    for (int i = 0; i < COUNT; ++i) {
        std::string bad = jpeg;
        bad[sof + 4] = static_cast<char>(20 + i);
        pictures.push_back({"xl/media/bad" + std::to_string(i) + ".jpg", bad});
        pictures.push_back({"xl/media/good" + std::to_string(i) + ".jpg", jpeg});
    }
    testing::write_workbook(input(), pictures);
    JobOptions options;
    options.threads = 8;

    const std::vector<JobMessage> messages = run(150, 150, options);

    ASSERT_EQ(messages.size(), 1 + 2 * pictures.size() + 2);
    std::size_t failures = 0;
    for (const JobMessage& m : messages) {
        if (m.kind != "log" || m.text.rfind("[ERROR] ", 0) != 0) {
            continue;
        }
        ++failures;
        const std::string name = m.text.substr(8, m.text.find(':') - 8);
        SCOPED_TRACE(m.text);
        ASSERT_EQ(name.rfind("bad", 0), 0U);
        const int i = std::stoi(name.substr(3));
        EXPECT_NE(m.text.find("precision " + std::to_string(20 + i)), std::string::npos);
        EXPECT_EQ(m.text.find("precision", m.text.find("precision") + 1), std::string::npos)
            << "another picture's message leaked in";
    }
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
        if (stage == "picture") {
            for (const fs::directory_entry& entry : fs::directory_iterator(temp_dir())) {
                fs::remove(entry.path() / "xl" / "media" / "image5.png");
            }
        }
    };
    const std::vector<JobMessage> messages = run(150, 150, options);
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
    const Case cases[] = {
        {"extract", 1, 0, false},  {"picture", 1, 1, false}, {"picture", 4, 1, false},
        {"pictures", 1, 6, false}, {"members", 4, 6, false},  // inside packing
        {"pack", 1, 6, true},                                 // the output is in place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage + " with " + std::to_string(c.threads) + " workers");
        testing::write_bytes(output(), "the output of an earlier run");
        fs::remove_all(log_dir());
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
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const JobMessage& m) { return m.kind == "error"; }),
                  c.done ? 0 : 1);
        if (c.done) {
            EXPECT_EQ(messages.back().kind, "done");
            EXPECT_NE(testing::read_bytes(output()), "the output of an earlier run");
        } else {
            EXPECT_EQ(messages.back(), (JobMessage{"error", "Interrupted", 0, 0}));
            EXPECT_EQ(testing::read_bytes(output()), "the output of an earlier run");
            EXPECT_FALSE(fs::exists(log_dir())) << "an interruption is no failure to log";
        }
        EXPECT_FALSE(fs::exists(temporary_output_path(output())));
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
    MemoryBudget budget(std::uint64_t{200} * 180 * DECODED_BYTES_PER_PIXEL * 3);
    JobOptions shared;
    shared.pool = pool.get();
    shared.budget = &budget;
    constexpr int JOBS = 3;
    std::vector<JobQueue> queues(JOBS);
    std::vector<std::thread> jobs;
    for (int j = 0; j < JOBS; ++j) {
        jobs.emplace_back([&, j] {
            const fs::path out = scratch_ / ("out" + std::to_string(j) + ".xlsx");
            process_excel({input(), out, 150, 150}, queues[static_cast<std::size_t>(j)], places_,
                          shared);
        });
    }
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
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + ".png",
                            testing::make_picture(300 + 100 * i, 200 + 100 * i, "png")});
    }
    testing::write_workbook(input(), pictures);
    JobOptions options;
    options.threads = 4;
    options.memory_budget = 1;  // one picture at a time, in the order they start
    std::optional<std::size_t> done_when_first_posted;
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds) {
        if (stage != "picture" || done_when_first_posted) {
            return;
        }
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
    struct Env {
        std::string name;
        std::optional<std::string> saved;
        Env(std::string n, const fs::path& value) : name(std::move(n)) {
            if (const char* old = std::getenv(name.c_str())) {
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
    const Env tmpdir("TMPDIR", tmp);
    const Env home_env("HOME", home);
    const LanguageGuard en(Language::en);

    const fs::path input = scratch / "in.xlsx";
    testing::write_workbook(input, {});
    JobQueue queue;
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
    process_excel({input, scratch / "out.xlsx", 800, 600}, queue);
    EXPECT_TRUE(fs::is_empty(tmp));
}
#endif

}  // namespace
}  // namespace travik

// The window's way of running a job: the job on a worker thread, the window thread draining the
// queue without waiting and switching the language meanwhile. Built for ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shrink/job/job.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {
namespace {

using testing::Member;
using testing::ScratchDir;

// The drain loop steps through these one per turn, and the tag check tries each of them.
constexpr std::array<Language, 3> LANGUAGES = {Language::zh_CN, Language::zh_TW, Language::en};

// Whether line starts with the tag of one whole language ("[OK] ", "[跳过] ", ...).
bool tagged_in_one_language(const std::string& line) {
    for (const Language language : LANGUAGES) {
        for (const TextKey key : {TextKey::log_ok, TextKey::log_skip, TextKey::log_error}) {
            const std::string tag = "[" + std::string(text_in(language, key)) + "] ";
            // rfind with position 0 can match only at the start of the line, so a tag further in
            // does not count.
            if (line.rfind(tag, 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

TEST(JobOnWorkerThread, window_drains_and_switches_language_while_pictures_run) {
    ScratchDir scratch;
    fs::create_directories(scratch / "tmp");
    const JobPlaces places{scratch / "logs", scratch / "tmp"};
    std::vector<Member> pictures;
    const char* formats[] = {"png", "jpg", "webp", "tif", "bmp"};
    for (int i = 0; i < 10; ++i) {
        const char* format = formats[i % 5];
        pictures.push_back({"xl/media/image" + std::to_string(i + 1) + "." + format,
                            testing::make_picture(300 + i, 200, format)});
    }
    pictures.push_back({"xl/media/image11.png", "not a picture"});
    testing::write_workbook(scratch / "Book.xlsx", pictures);

    for (const unsigned threads : {1U, 4U}) {
        SCOPED_TRACE(threads);
        JobQueue queue;
        JobOptions options;
        options.threads = threads;
        // The lambda borrows queue, options, places and scratch by reference, so the join below
        // must come before any of them goes out of scope.
        std::thread worker([&] {
            process_excel({scratch / "Book.xlsx", scratch / "Book_small.xlsx", 150, 150}, queue,
                          places, options);
        });
        std::vector<JobMessage> messages;
        std::size_t turn = 0;
        // The empty test comes first because back() on an empty vector is undefined. Only a done
        // or error message ends the loop; a job that sent neither would leave it spinning.
        while (messages.empty() ||
               (messages.back().kind != "done" && messages.back().kind != "error")) {
            // The switch happens on each turn, even when the queue turns out empty, so it falls at
            // arbitrary points of the worker's run.
            set_current_language(LANGUAGES[turn++ % LANGUAGES.size()]);
            if (std::optional<JobMessage> m = queue.try_take()) {
                messages.push_back(std::move(*m));
            } else {
                std::this_thread::yield();
            }
        }
        worker.join();
        set_current_language(Language::zh_CN);

        ASSERT_EQ(messages.back().kind, "done") << messages.back().text;
        // One total, a log and a progress for each picture, then sizes and done: 11 pictures give
        // 1 + 22 + 2 = 25. It is an ASSERT because the indexing below relies on that length.
        ASSERT_EQ(messages.size(), 1 + 2 * pictures.size() + 2);
        EXPECT_EQ(messages[0].kind, "total");
        EXPECT_EQ(messages[0].count, pictures.size());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            // Picture 0 has its log at 1 and its progress at 2, picture 10 at 21 and 22, which
            // leaves 23 for sizes and 24 for done.
            const JobMessage& log = messages[1 + 2 * i];
            const JobMessage& progress = messages[2 + 2 * i];
            EXPECT_EQ(log.kind, "log");
            EXPECT_TRUE(tagged_in_one_language(log.text)) << log.text;
            EXPECT_EQ(progress.kind, "progress");
            EXPECT_EQ(progress.index, i + 1);
            EXPECT_EQ(progress.count, pictures.size());
        }
        EXPECT_EQ(messages[messages.size() - 2].kind, "sizes");
        EXPECT_TRUE(queue.empty());
        EXPECT_FALSE(testing::has_entry_with_prefix(scratch / "tmp", "Travik_"));
    }
}

}  // namespace
}  // namespace travik

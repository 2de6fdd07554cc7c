// What the job tests share: readable messages, the current language held for a test, and a
// fixture that runs a job on a scratch workbook and collects everything it posted.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/job/job.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {

// Readable messages in failure output.
inline void PrintTo(const JobMessage& m, std::ostream* os) {
    *os << "{" << m.kind << ", \"" << m.text << "\", " << m.index << ", " << m.count << "}";
}

namespace {

// Holds one language for a scope: the constructor saves the current one before switching, the
// destructor puts it back. Nested guards therefore have to end in reverse order, as block scoping
// ensures. Copying is deleted because a second destructor would restore the saved language a
// second time.
class LanguageGuard {
  public:
    explicit LanguageGuard(Language language) : saved_(current_language()) {
        set_current_language(language);
    }
    ~LanguageGuard() { set_current_language(saved_); }
    LanguageGuard(const LanguageGuard&) = delete;
    LanguageGuard& operator=(const LanguageGuard&) = delete;

  private:
    Language saved_;
};

// GoogleTest builds a new fixture object for each test, so every test starts with its own scratch
// folder and with English set. A test may change the language freely, since language_ restores the
// earlier one when the fixture is destroyed.
class Job : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(temp_dir());
        places_.temp_dir = temp_dir();
        places_.log_dir = log_dir();
    }

    fs::path temp_dir() const { return scratch_ / "tmp"; }
    fs::path log_dir() const { return scratch_ / "logs"; }
    fs::path input() const { return scratch_ / "Book.xlsx"; }
    fs::path output() const { return scratch_ / "Book_small.xlsx"; }

    std::vector<JobMessage> run(std::int64_t width = 150, std::int64_t height = 150,
                                const JobOptions& options = {}) {
        JobQueue queue;
        process_excel({input(), output(), width, height}, queue, places_, options);
        std::vector<JobMessage> out;
        // Draining starts only after process_excel has returned, so an empty queue means the end
        // of the job's messages, not a pause between them.
        while (std::optional<JobMessage> m = queue.try_take()) {
            out.push_back(std::move(*m));
        }
        // Checked after failed jobs too. It is non-fatal, so the messages still reach the caller.
        EXPECT_FALSE(testing::has_entry_with_prefix(temp_dir(), "Travik_"))
            << "the temporary folder was left behind";
        return out;
    }

    // The one "error" that ends a failed job: the message, then the log on disk.
    void expect_error_with_log(const JobMessage& last, std::string_view message) {
        ASSERT_EQ(last.kind, "error");
        const std::string prefix = std::string(message) + "\n\nLog: ";
        // Comparing a clipped prefix is harmless on short text, and passing it guarantees that the
        // substr below starts within the string.
        ASSERT_EQ(last.text.substr(0, prefix.size()), prefix) << last.text;
        const fs::path log = path_from_utf8(last.text.substr(prefix.size()));
        EXPECT_EQ(log.parent_path(), log_dir());
        ASSERT_TRUE(fs::is_regular_file(log));
        EXPECT_NE(testing::read_bytes(log).find(std::string(message)), std::string::npos);
    }

    testing::ScratchDir scratch_;
    JobPlaces places_;
    LanguageGuard language_{Language::en};
};

// Keyed by name, so order in the archive is ignored and a repeated name keeps only its last data.
inline std::map<std::string, std::string> members_by_name(const fs::path& zip) {
    std::map<std::string, std::string> out;
    for (testing::Member& m : testing::read_zip(zip)) {
        out[m.name] = std::move(m.data);
    }
    return out;
}

}  // namespace
}  // namespace travik

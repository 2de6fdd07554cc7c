// travik-cli interrupted by SIGINT, SIGTERM, SIGHUP and SIGQUIT at several moments, and writing
// into a pipe whose reader went away: nothing half-written is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cli/cli_child.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr int BOOKS = 5;
// Rounds of interrupt moments at most, each measured anew, until two have stopped a run.
constexpr int ROUNDS = 4;

struct Stopped {
    int status = -1;  // exit status, -1 when killed by a signal
    // Killed by the signal sent: it came before travik-cli had set its handlers up.
    bool before_main = false;
    int signal = 0;  // the signal that ended it, if any
    std::string out;
    std::string err;
};

class Interrupt : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }

    // Fresh inputs and an empty output folder.
    void reset() {
        fs::remove_all(dir_ / "in");
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "in");
        fs::create_directories(dir_ / "out");
        std::vector<testing::Member> pictures;
        for (int i = 1; i <= 3; ++i) {
            pictures.push_back({"xl/media/image" + std::to_string(i) + ".jpg", picture_});
        }
        for (int i = 1; i <= BOOKS; ++i) {
            testing::write_workbook(dir_ / "in" / ("b" + std::to_string(i) + ".xlsx"), pictures);
        }
        original_ = testing::read_bytes(dir_ / "in/b1.xlsx");
    }

    // Starts travik-cli, sends signal_ after each delay in turn, and waits for it to end. With
    // read_lines, standard output is a pipe that is closed after that many lines.
    Stopped run(const std::vector<std::string>& args,
                const std::vector<std::chrono::milliseconds>& delays, int read_lines = -1) {
        int report[2] = {-1, -1};
        if (read_lines >= 0 && pipe2(report, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
        // The child's end closes at exec, so the delays count from travik-cli's start.
        int started[2];
        if (pipe2(started, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(started[0]);
            enter_folder(dir_.path());
            for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
                std::signal(stop, SIG_DFL);
            }
            const int out = read_lines >= 0
                                ? report[1]
                                : open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            exec_cli(args);
        }
        close(started[1]);
        char byte = 0;
        while (read(started[0], &byte, 1) > 0) {
        }
        close(started[0]);
        Stopped result;
        if (read_lines >= 0) {
            close(report[1]);
            result.out = read_then_close(report[0], read_lines);
        }
        for (const std::chrono::milliseconds delay : delays) {
            std::this_thread::sleep_for(delay);
            kill(pid, signal_);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.before_main = WIFSIGNALED(status) && WTERMSIG(status) == signal_;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (read_lines < 0) {
            result.out = testing::read_bytes(dir_ / "stdout.txt");
        }
        result.err = testing::read_bytes(dir_ / "stderr.txt");
        fs::remove(dir_ / "stdout.txt");
        fs::remove(dir_ / "stderr.txt");
        return result;
    }

    // Reads lines from the pipe, then goes away as `head -n lines` does.
    static std::string read_then_close(int fd, int lines) {
        std::string out;
        char c = 0;
        while (lines > 0 && read(fd, &c, 1) == 1) {
            out += c;
            lines -= c == '\n' ? 1 : 0;
        }
        close(fd);
        return out;
    }

    bool complete_workbook(const fs::path& path) {
        try {
            return testing::read_zip(path).size() == testing::workbook_members().size() + 3;
        } catch (const std::exception&) {
            return false;
        }
    }

    // No temporary folder or file anywhere, and every file either as it was or complete.
    void expect_nothing_half_written() {
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a temporary folder was left behind";
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << entry.path();
            if (entry.is_regular_file() &&
                (entry.path().extension() == ".xlsx" || entry.path().extension() == ".bak")) {
                EXPECT_TRUE(testing::read_bytes(entry.path()) == original_ ||
                            complete_workbook(entry.path()))
                    << entry.path();
            }
        }
    }

    // An interrupted run ends with the one line, counting the workbooks it reported done.
    void expect_interrupted(const Stopped& r, std::size_t done, std::size_t total) const {
        if (r.status == 0 || r.before_main) {
            return;  // it finished before the signal came, or had not yet begun
        }
        ASSERT_EQ(r.status, 128 + signal_) << "signal " << r.signal << ": " << r.err;
        EXPECT_EQ(r.err, "interrupted: " + std::to_string(done) + " of " + std::to_string(total) +
                             " workbooks done; nothing half-written left\n");
    }

    // Moments spread over a whole uninterrupted run of args (which must end well), so that they
    // fall inside the work however fast the machine is.
    std::vector<std::chrono::milliseconds> moments(const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        const Stopped whole = run(args, {});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_EQ(whole.status, 0) << "signal " << whole.signal << ": " << whole.err;
        expect_nothing_half_written();
        reset();
        std::vector<std::chrono::milliseconds> out = {std::chrono::milliseconds(0)};
        for (const int percent : {10, 30, 55, 85}) {
            out.push_back(took * percent / 100);
        }
        return out;
    }

    int signal_ = SIGINT;
    ScratchDir dir_;
    std::string picture_ = testing::make_picture(1800, 1200, "jpg");
    std::string original_;
};

const std::vector<std::string> SIZE = {"--max-width", "400", "--max-height", "300"};

std::vector<std::string> with_size(std::vector<std::string> args) {
    args.insert(args.end(), SIZE.begin(), SIZE.end());
    return args;
}

TEST_F(Interrupt, a_batch_stops_cleanly_at_any_moment) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"into a folder, two at a time", with_size({"in", "--output-dir", "out", "-j", "2"})},
        {"in place with backups", with_size({"in", "--in-place", "--backup", "--threads", "2"})},
        {"dry run", with_size({"in", "--in-place", "-n"})},
    };
    for (const Case& c : cases) {
        int stopped = 0;
        // On a busy machine a round's moments may all miss the work: measure again and retry.
        for (int round = 0; round < ROUNDS && stopped < 2; ++round) {
            reset();
            for (const std::chrono::milliseconds moment : moments(c.args)) {
                SCOPED_TRACE(std::string(c.name) + ", after " + std::to_string(moment.count()) +
                             " ms");
                reset();
                const Stopped r = run(c.args, {moment});
                // One line per workbook done.
                expect_interrupted(
                    r, static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')),
                    BOOKS);
                expect_nothing_half_written();
                stopped += r.status == 128 + signal_ ? 1 : 0;
            }
        }
        EXPECT_GE(stopped, 2) << c.name << ": most moments fall inside the work";
    }
}

TEST_F(Interrupt, the_single_file_form_stops_cleanly_too) {
    int stopped = 0;
    const std::vector<std::string> args = with_size({"in/b1.xlsx", "out/b1.xlsx"});
    for (int round = 0; round < ROUNDS && stopped < 2; ++round) {
        for (const std::chrono::milliseconds moment : moments(args)) {
            SCOPED_TRACE("after " + std::to_string(moment.count()) + " ms");
            const Stopped r = run(args, {moment});
            // The picture lines come as they are done; the summary only once the output is in
            // place.
            const bool done = r.out.find("Resized: ") != std::string::npos;
            expect_interrupted(r, done ? 1 : 0, 1);
            EXPECT_EQ(done, fs::exists(dir_ / "out/b1.xlsx"));
            expect_nothing_half_written();
            fs::remove(dir_ / "out/b1.xlsx");
            stopped += r.status == 128 + signal_ ? 1 : 0;
        }
    }
    EXPECT_GE(stopped, 2);
}

TEST_F(Interrupt, a_second_interrupt_ends_at_once) {
    const std::vector<std::string> args = with_size({"in", "--output-dir", "out"});
    const std::chrono::milliseconds first = moments(args)[2];
    const Stopped r = run(args, {first, std::chrono::milliseconds(1)});
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), BOOKS);
}

TEST_F(Interrupt, hang_up_quit_and_terminate_stop_as_an_interrupt_does) {
    const std::vector<std::string> args = with_size({"in", "--in-place", "--backup", "-j", "2"});
    for (const int stop : {SIGTERM, SIGHUP, SIGQUIT}) {
        signal_ = stop;
        int stopped = 0;
        for (int round = 0; round < ROUNDS && stopped < 1; ++round) {
            reset();
            const std::vector<std::chrono::milliseconds> all = moments(args);
            for (const std::chrono::milliseconds moment : {all[2], all[3]}) {
                SCOPED_TRACE("signal " + std::to_string(stop) + " after " +
                             std::to_string(moment.count()) + " ms");
                reset();
                const Stopped r = run(args, {moment});
                expect_interrupted(
                    r, static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')),
                    BOOKS);
                expect_nothing_half_written();
                stopped += r.status == 128 + stop ? 1 : 0;
            }
        }
        EXPECT_GE(stopped, 1) << "signal " << stop;
    }
}

TEST_F(Interrupt, a_reader_that_goes_away_ends_the_report_not_the_job) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {"a batch", with_size({"in", "--output-dir", "out"}),
         {"out/b1.xlsx", "out/b2.xlsx", "out/b3.xlsx", "out/b4.xlsx", "out/b5.xlsx"}},
        {"one workbook in JSON", with_size({"in/b1.xlsx", "out/b1.xlsx", "--json"}),
         {"out/b1.xlsx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const Stopped r = run(c.args, {}, 1);
        EXPECT_EQ(r.status, 1) << "signal " << r.signal << ": " << r.err;
        EXPECT_NE(r.err.find("could not write to standard output"), std::string::npos) << r.err;
        for (const std::string& output : c.outputs) {
            EXPECT_TRUE(complete_workbook(dir_ / output)) << output;
        }
        expect_nothing_half_written();
    }
}

}  // namespace
}  // namespace travik

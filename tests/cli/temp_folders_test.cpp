// travik-cli's folders in the temporary folder: private, cleared of a killed run's leftovers, and
// a clear failure where none can be made.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cli/cli_runner.h"
#include "tests/cli/cli_child.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

// Watches the folders that travik-cli makes below the scratch folder's tmp: while a run works,
// after it is killed, and where none can be made. Tests that must look into a live run launch it
// with start, which returns at once, and poll temp_folders until they see what they need; the
// others use run, which gives back the status and output. A test that calls start has to collect
// the process with waitpid. Whether a folder's owner still lives is shown by an flock on the lock
// file inside it.
std::vector<std::string> with_limits(std::vector<std::string> args) {
    return with_size(std::move(args), 400, 300);
}

class TempFolders : public Cli {
  protected:
    // Workbooks that take a moment each, so that a run can be watched and killed halfway.
    void write_slow_books(int count) {
        // The picture is made once and shared by all the books, so the time goes into the run and
        // not into the setup.
        fs::create_directories(scratch_ / "in");
        const std::string picture = testing::make_picture(2400, 1600, "jpg");
        for (int i = 1; i <= count; ++i) {
            testing::write_workbook(scratch_ / ("in/b" + std::to_string(i) + ".xlsx"),
                                    {{"xl/media/image1.jpg", picture},
                                     {"xl/media/image2.jpg", picture}});
        }
    }

    // Starts travik-cli in the scratch folder with its own HOME and TMPDIR; output is dropped.
    pid_t start(const std::vector<std::string>& args) {
        const pid_t pid = fork();
        // Only the child enters this branch, and exec_cli replaces it with travik-cli; the parent
        // goes straight on to return the pid.
        if (pid == 0) {
            enter_folder(scratch_.path());
            // Under umask 022 a folder made with the usual 0777 becomes 0755, open for others to
            // read. Folders found private were therefore made so by travik-cli, not by a strict
            // umask inherited from the shell.
            umask(022);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            exec_cli(args);
        }
        return pid;
    }

    // Every folder below the temporary folder.
    std::vector<fs::path> temp_folders() {
        std::vector<fs::path> out;
        std::error_code ec;
        // The run adds and removes folders during this walk, so errors go into ec instead of being
        // thrown. An error ends the walk with what was found so far, and callers that poll look
        // again.
        for (fs::recursive_directory_iterator it(scratch_ / "tmp", ec), end; !ec && it != end;
             it.increment(ec)) {
            // Kept apart from ec, so that an entry that vanishes is skipped without ending the
            // walk.
            std::error_code entry_ec;
            if (it->is_directory(entry_ec)) {
                out.push_back(it->path());
            }
        }
        return out;
    }
};

TEST_F(TempFolders, a_temporary_folder_that_cannot_be_made_fails_with_a_message) {
    write_book("in/a.xlsx");
    fs::create_directories(scratch_ / "read-only");
    fs::create_directory(scratch_ / "out");
    struct Case {
        const char* name;
        std::string tmpdir;
        std::vector<std::string> args;
    };
    const std::string read_only = (scratch_ / "read-only").string();
    // /proc takes no new folders, whoever asks; the read-only folder refuses through its
    // permissions.
    const Case cases[] = {
        {"/proc, one workbook", "/proc", {"in/a.xlsx", "out/a.xlsx"}},
        {"/proc, a batch", "/proc", {"in", "--output-dir", "out"}},
        {"a read-only folder, a batch", read_only, {"in", "--in-place"}},
    };
    // Root may write into a read-only folder: the runs are made as an unprivileged user.
    run_as_nobody();
    // The unprivileged user must be able to write here, or a run could fail for a reason other
    // than its temporary folder.
    fs::permissions(scratch_ / "in", fs::perms::all);
    fs::permissions(scratch_ / "out", fs::perms::all);
    fs::permissions(scratch_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    const std::string original = testing::read_bytes(scratch_ / "in/a.xlsx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TMPDIR is set for each case, ahead of the command that changes the user.
        launcher_ = "TMPDIR=" + quoted(c.tmpdir) + " " + NOBODY;
        const CliRun r = run(with_limits(c.args));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("travik-cli: cannot create a temporary folder in " +
                                      c.tmpdir + ": "))
            << r.err;
        // The first line end is also the last character, so the message is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // Matters most for the --in-place case, where the input is also the output.
        EXPECT_EQ(testing::read_bytes(scratch_ / "in/a.xlsx"), original);
        EXPECT_TRUE(fs::is_empty(scratch_ / "out"));
        EXPECT_TRUE(fs::is_empty(scratch_ / "read-only"));
    }
}

TEST_F(TempFolders, every_folder_made_in_the_temporary_folder_is_private) {
    write_slow_books(2);
    fs::permissions(scratch_ / "in/b1.xlsx", fs::perms::owner_read | fs::perms::owner_write);
    const pid_t pid = start(with_limits({"-n", "in", "--in-place", "--threads", "1"}));
    bool run_folder_seen = false;
    bool dry_run_folder_seen = false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs. The call that ends the loop has
    // also collected the child and filled in status.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        for (const fs::path& folder : temp_folders()) {
            // The folders travik-cli makes itself; what a job extracts lies inside its own.
            const std::string own = folder.filename().string();
            struct stat st {};
            // A folder may be gone between the listing and this stat; it is then passed over.
            if ((own.starts_with("Travik_") || own.starts_with("dry_run_")) &&
                ::stat(folder.c_str(), &st) == 0) {
                const std::string name = folder.lexically_relative(scratch_ / "tmp").string();
                // 077 picks the bits of group and others: 0700 leaves 0, while 0755 would leave
                // 055.
                EXPECT_EQ(st.st_mode & 077, 0U) << name << " is open to others";
                run_folder_seen = run_folder_seen || name.starts_with("Travik_cli_");
                dry_run_folder_seen =
                    dry_run_folder_seen || folder.filename().string().starts_with("dry_run_");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A run ended by a signal has no exit status; -1 makes it fail the comparison.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    // Without these two flags the test would pass even if the polling had never caught a folder.
    EXPECT_TRUE(run_folder_seen);
    EXPECT_TRUE(dry_run_folder_seen);
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

TEST_F(TempFolders, a_killed_runs_leftovers_go_at_the_next_start_and_a_living_runs_stay) {
    write_slow_books(4);
    // Read before either run, since the killed run may already have replaced b1.
    const std::string original = testing::read_bytes(scratch_ / "in/b1.xlsx");
    // Killed once its first job has begun: the run's folder and a claim are left behind.
    const pid_t pid = start(with_limits({"in", "--in-place", "--backup"}));
    bool working = false;
    // At most 5000 polls of a millisecond or more, so a run that never starts its work cannot hang
    // the test.
    for (int i = 0; i < 5000 && !working; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const fs::path& folder : temp_folders()) {
            // The job's own folder inside the run's.
            working = working || folder.parent_path() != scratch_ / "tmp";
        }
    }
    // SIGKILL cannot be caught, so the run gets no chance to clean up after itself.
    kill(pid, SIGKILL);
    int status = 0;
    // Once the child is collected its descriptors are closed and its locks released, so the next
    // run can tell that the owner is dead. The assertions come after this, so that a failing one
    // leaves no process behind.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(working) << "the run never began its work";
    ASSERT_FALSE(fs::is_empty(scratch_ / "tmp")) << "nothing was left to clear";

    // A run that is still alive: its folder holds the lock that this process keeps.
    const fs::path living = scratch_ / "tmp/Travik_cli_living0000";
    fs::create_directories(living / "dry_run_0");
    const int lock = open((living / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // Held until the end of the test. The next run opens the lock file itself and finds it taken,
    // which marks the folder as in use.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

    // Set before run, because both the killed run's folder and the living one must still be in tmp
    // when travik-cli starts.
    keep_temp_folder_ = true;
    const CliRun r = run(with_limits({"in", "--in-place"}));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch_ / "tmp")) {
        left.push_back(entry.path().filename().string());
    }
    // An exact list: the killed run's folder is gone, the locked one stays, and this run has
    // removed its own.
    EXPECT_EQ(left, std::vector<std::string>{"Travik_cli_living0000"});
    EXPECT_TRUE(fs::exists(living / "dry_run_0"));
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch_ / "in")) {
        const std::string name = entry.path().filename().string();
        // Searching for .tmp anywhere in the name also catches claims such as b1.xlsx.tmp.lock;
        // backups of the killed run may stay.
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left";
    }
    EXPECT_LT(fs::file_size(scratch_ / "in/b1.xlsx"), original.size());
    close(lock);
}

}  // namespace
}  // namespace travik

// travik-cli run as a user runs it: a child process with its own HOME and TMPDIR (POSIX only).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "tests/support/fixtures.h"

namespace travik {

namespace fs = std::filesystem;
using testing::ScratchDir;

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// args followed by the largest picture width and height.
inline std::vector<std::string> with_size(std::vector<std::string> args, int width = 150,
                                          int height = 150) {
    for (const std::string& part : {std::string("--max-width"), std::to_string(width),
                                    std::string("--max-height"), std::to_string(height)}) {
        args.push_back(part);
    }
    return args;
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(scratch_ / "tmp"); }

    // stdout_redirect, when given, replaces the capture of standard output (">&-", ">/dev/full").
    CliRun run(const std::vector<std::string>& args, const std::string& stdout_redirect = {}) {
        std::string command = "cd " + quoted(scratch_.path().string()) +
                              " && HOME=" + quoted(scratch_.path().string()) +
                              " TMPDIR=" + quoted((scratch_ / "tmp").string()) + " " +
                              launcher_ + " " + quoted(TRAVIK_CLI);
        for (const std::string& arg : args) {
            command += " " + quoted(arg);
        }
        command += " 2>" + quoted((scratch_ / "stderr.txt").string());
        if (!stdout_redirect.empty()) {
            command = "(" + command + ") " + stdout_redirect;
        }
        CliRun result;
        std::FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot start " << command;
            return result;
        }
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            result.out.append(buffer, got);
        }
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = testing::read_bytes(scratch_ / "stderr.txt");
        if (!keep_temp_folder_) {
            EXPECT_TRUE(fs::is_empty(scratch_ / "tmp")) << "a temporary folder was left behind";
        }
        return result;
    }

    // Runs travik-cli as an unprivileged user from now on, for limits that root ignores (a
    // folder it may not read or write): the scratch and temporary folders are opened to it.
    void run_as_nobody() {
        launcher_ = NOBODY;
        fs::permissions(scratch_.path(), fs::perms::all);
        fs::permissions(scratch_ / "tmp", fs::perms::all);
    }
    static constexpr const char* NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups";

    void write_book(const std::string& name) {
        fs::create_directories((scratch_ / name).parent_path());
        testing::write_workbook(scratch_ / name,
                                {{"xl/media/image1.png", testing::make_picture(300, 200, "png")},
                                 {"xl/media/image2.jpg", testing::make_picture(120, 120, "jpg")}});
    }

    ScratchDir scratch_;
    // Put between the environment and travik-cli: more variables, or a command that runs it.
    std::string launcher_;
    // Whether a folder may stay in the temporary folder (one that the test itself keeps).
    bool keep_temp_folder_ = false;
};

}  // namespace travik

// travik-cli started from a forked child of a test (POSIX only), for tests that signal or watch it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace travik {

// In the child: works in folder, which is also HOME, with its "tmp" as TMPDIR.
inline void enter_folder(const std::filesystem::path& folder) {
    if (chdir(folder.c_str()) != 0) {
        _exit(99);
    }
    setenv("HOME", folder.c_str(), 1);
    setenv("TMPDIR", (folder / "tmp").c_str(), 1);
}

// In the child: becomes travik-cli with these arguments.
[[noreturn]] inline void exec_cli(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(TRAVIK_CLI)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(TRAVIK_CLI, argv.data());
    _exit(98);
}

}  // namespace travik

// What every fuzz target does around its check: a scratch folder of its own, and a crash that
// libFuzzer keeps when the check finds a problem.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace travik::fuzz {

// One folder per process (libFuzzer -fork and -jobs run several), made empty on first use.
inline const std::filesystem::path& scratch_folder(std::string_view target) {
    static const std::filesystem::path folder = [target] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() /
            ("travik_" + std::string(target) + "_" + std::to_string(getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// Aborts with the target's name and the problem unless the problem is empty.
inline void abort_on(std::string_view target, const std::string& problem) {
    if (!problem.empty()) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(target.size()), target.data(),
                     problem.c_str());
        std::abort();
    }
}

}  // namespace travik::fuzz

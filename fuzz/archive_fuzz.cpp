// Arbitrary bytes as a workbook: the integrity test and the safe extraction must fail cleanly or
// succeed, and whatever they extract must stay inside a fresh folder, as ordinary files and
// folders, never longer than the members declare (see checks.h).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/checks.h"

namespace fs = std::filesystem;

namespace {

// One folder per process (libFuzzer -fork and -jobs run several).
const fs::path& scratch() {
    static const fs::path folder = [] {
        const fs::path path =
            fs::temp_directory_path() / ("travik_archive_fuzz_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem = travik::fuzz::check_archive_input(
        std::string_view(reinterpret_cast<const char*>(data), size), scratch());
    if (!problem.empty()) {
        std::fprintf(stderr, "archive_fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

// Arbitrary bytes as a picture file whose header the job reads before deciding how much memory
// the picture will take: the parser runs on every untrusted picture, before any decoder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/checks.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path folder = [] {
        const fs::path path =
            fs::temp_directory_path() / ("travik_header_fuzz_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem = travik::fuzz::check_picture_header_input(
        std::string_view(reinterpret_cast<const char*>(data), size), scratch());
    if (!problem.empty()) {
        std::fprintf(stderr, "picture_header_fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

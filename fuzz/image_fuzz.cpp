// Arbitrary bytes as a picture under each supported extension: the first two bytes choose the
// extension and the limits, the rest is the file (see checks.h).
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
            fs::temp_directory_path() / ("travik_image_fuzz_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    travik::init_image_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return -1;  // not worth keeping in the corpus
    }
    const std::string problem = travik::fuzz::check_image_input(
        std::string_view(reinterpret_cast<const char*>(data), size), scratch());
    if (!problem.empty()) {
        std::fprintf(stderr, "image_fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

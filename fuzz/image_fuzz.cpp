// Arbitrary bytes as a picture under each supported extension. The first two bytes choose the
// extension and the limits; the rest is the file. Whatever the bytes, the picture is skipped,
// resized or failed; only a smaller, fitting picture replaces the file, and no temporary file
// stays behind.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shrink/image.h"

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

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "image_fuzz: %s\n", what.c_str());
    std::abort();
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
    const std::string_view extension =
        travik::SUPPORTED_IMAGES[data[0] % travik::SUPPORTED_IMAGES.size()];
    // 101 to 356 on each side, so that small pictures are resized as often as they are skipped.
    const std::int64_t max_width = 101 + (data[1] & 0xF) * 16;
    const std::int64_t max_height = 101 + (data[1] >> 4) * 16;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    const fs::path picture = scratch() / ("image1" + std::string(extension));
    {
        std::ofstream out(picture, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const travik::ImageResult result = travik::resize_one_image(picture, max_width, max_height);

    const std::string after = read_all(picture);
    if (result.status == "resized") {
        if (after.size() >= bytes.size()) {
            broken("resized picture is not smaller");
        }
        if (result.new_size.width > max_width || result.new_size.height > max_height ||
            result.new_size.width < 1 || result.new_size.height < 1) {
            broken("resized picture does not fit the limits");
        }
    } else if (result.status == "skipped" || result.status == "failed") {
        if (after != bytes) {
            broken(result.status + " picture was changed");
        }
        if (result.status == "failed" && result.error.empty()) {
            broken("failed picture without a message");
        }
    } else {
        broken("unknown status " + result.status);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch())) {
        if (entry.path() != picture) {
            broken("left behind: " + entry.path().string());
        }
    }
    fs::remove(picture);
    return 0;
}

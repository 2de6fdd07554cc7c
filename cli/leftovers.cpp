#include "cli/leftovers.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include "shrink/platform.h"

namespace travik::cli {

RunFolder::RunFolder() {
    std::random_device entropy;
    std::mt19937_64 generator(
        (static_cast<std::uint64_t>(entropy()) << 32) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static constexpr char DIGITS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "Travik_cli_";
        for (int i = 0; i < 10; ++i) {
            name += DIGITS[generator() % (sizeof DIGITS - 1)];
        }
        const fs::path candidate = temp_folder() / name;
        std::error_code ec;
        // create_directory is false for an existing folder, so two runs never share one.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
        if (ec) {
            throw fs::filesystem_error("cannot create a temporary folder", candidate, ec);
        }
    }
    throw fs::filesystem_error("cannot create a temporary folder", temp_folder(),
                               std::make_error_code(std::errc::file_exists));
}

RunFolder::~RunFolder() {
    remove();
}

void RunFolder::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void remove_output_temporaries(const fs::path& output) noexcept {
    try {
        fs::path temporary = output;
        temporary += ".tmp";
        std::error_code ec;
        fs::remove(temporary, ec);
        const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
        const std::string prefix = path_to_utf8(temporary.filename()) + ".";
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = path_to_utf8(it->path().filename());
            // mkstemp's six letters and digits after the dot.
            if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    } catch (...) {
    }
}

}  // namespace travik::cli

#include "cli/run_folder.h"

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

}  // namespace travik::cli

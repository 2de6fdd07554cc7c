/*
 * Creates a randomly named private folder and ties its life to a TempFolder object. The
 * constructor stores the path that make_unique_folder returns. From then on an empty path_ means
 * nothing is left to delete, which lets remove, remove_quietly and the destructor follow one
 * another.
 */
#include "shrink/job/temp_folder.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include "shrink/errors.h"
#include "shrink/platform.h"

namespace travik {

fs::path make_unique_folder(const fs::path& parent, std::string_view prefix, int letters) {
    std::random_device seed;
    std::mt19937_64 random(
        (static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Both bounds are inclusive: 36 characters give indexes 0 to 35.
    std::uniform_int_distribution<std::size_t> pick(0, LETTERS.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < letters; ++i) {
            name += LETTERS[pick(random)];
        }
        const fs::path candidate = parent / path_from_utf8(name);
        std::error_code ec;
        // False for an existing name, so that two callers never share a folder. Workbooks'
        // contents land in these, beside other users' folders: private from the first moment.
        if (create_private_folder(candidate, ec)) {
            return candidate;
        }
        // An error ends the search, as another name would not cure it; without one the name was
        // taken and the loop draws again.
        if (ec) {
            throw fs::filesystem_error("cannot create a temporary folder", candidate, ec);
        }
    }
    return {};
}

TempFolder::TempFolder(const fs::path& parent)
    : path_(make_unique_folder(parent, TEMP_PREFIX, 12)) {
    if (path_.empty()) {
        throw JobError("Cannot create a temporary folder in " + path_to_utf8(parent));
    }
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

void TempFolder::remove() {
    if (path_.empty()) {
        return;
    }
    fs::remove_all(path_);
    // Not reached when remove_all throws: path_ stays set and the destructor tries again.
    path_.clear();
}

void TempFolder::remove_quietly() noexcept {
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        // While the folder is still there, path_ is kept for the destructor's attempt.
        if (!fs::exists(path_, ignored)) {
            path_.clear();
        }
    }
}

}  // namespace travik

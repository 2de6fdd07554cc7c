// The job's temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace travik {

namespace fs = std::filesystem;

inline constexpr std::string_view TEMP_PREFIX = "Travik_";

// Creates parent / (prefix + letters random letters and digits), another name while one is taken,
// open to its owner only. Empty when 100 names in a row were taken; a failure to create
// throws fs::filesystem_error.
fs::path make_unique_folder(const fs::path& parent, std::string_view prefix, int letters);

// The job's temporary folder: created with a unique name, removed on every way out.
class TempFolder {
  public:
    // Creates "Travik_" + 12 random letters in parent, open to its owner only.
    explicit TempFolder(const fs::path& parent);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return path_; }

    // Removes the folder now; failing to remove it fails the job.
    void remove();
    // Best effort, for the failure path where the original failure is what gets reported.
    void remove_quietly() noexcept;

  private:
    fs::path path_;
};

}  // namespace travik

// The run's own temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "shrink/platform_lock.h"

namespace travik::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view RUN_FOLDER_PREFIX = "Travik_cli_";
// The lock inside each run folder, held by its run for the run's whole life.
inline constexpr std::string_view RUN_FOLDER_LOCK = "lock";

// A folder of the run's own in the system's temporary folder ("Travik_cli_...", open to its
// owner only), holding the jobs' temporary folders and the results of a dry run, and the lock
// that tells a later run whether this one still lives. Removed on destruction.
class RunFolder {
  public:
    // Throws fs::filesystem_error when the folder or its lock cannot be made.
    RunFolder();
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const fs::path& path() const { return path_; }
    // Removes the folder with everything in it; errors are ignored.
    void remove() noexcept;

  private:
    fs::path path_;
    HeldLock lock_;
};

// The run's folder, after removing those that killed runs left; null when it could not be made,
// which is printed.
std::unique_ptr<RunFolder> start_run_folder();

}  // namespace travik::cli

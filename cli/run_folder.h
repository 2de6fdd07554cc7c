// The run's own temporary folder.
#pragma once

#include <filesystem>

namespace travik::cli {

namespace fs = std::filesystem;

// A folder of the run's own in the system's temporary folder ("Travik_cli_..."), holding the
// jobs' temporary folders and the results of a dry run. Removed on destruction.
class RunFolder {
  public:
    RunFolder();
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const fs::path& path() const { return path_; }
    // Removes the folder with everything in it; errors are ignored.
    void remove() noexcept;

  private:
    fs::path path_;
};

}  // namespace travik::cli

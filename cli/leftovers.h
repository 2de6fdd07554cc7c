// What a job leaves on disk until it ends, found and removed when it cannot end by itself.
#pragma once

#include <filesystem>

namespace travik::cli {

namespace fs = std::filesystem;

// A folder of the run's own in the system's temporary folder ("Travik_cli_..."), holding the
// jobs' temporary folders, so that one removal takes all of them. Removed on destruction.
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

// Removes "<output>.tmp" and the ZIP library's "<output>.tmp.XXXXXX" files beside it; errors
// are ignored. Other names are never touched.
void remove_output_temporaries(const fs::path& output) noexcept;

}  // namespace travik::cli

// A folder that holds files yet takes no new one, for the checks that must refuse to write
// beside an input. POSIX only.
#pragma once

#include <filesystem>
#include <functional>

namespace travik::testing {

namespace fs = std::filesystem;

class LockedFolder {
  public:
    // Makes scratch/name, lets fill put what it needs there, then locks it: read-only, or for
    // root, whom permissions do not stop, immutable where the file system has the flag.
    LockedFolder(const fs::path& scratch, const fs::path& name,
                 const std::function<void(const fs::path&)>& fill);
    // Unlocked again, so that the scratch folder can be removed.
    ~LockedFolder();
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    // Empty when a file could be made there after all, so that a test can skip rather than pass.
    const fs::path& path() const { return path_; }

  private:
    fs::path folder_;
    fs::path path_;
    bool immutable_ = false;
};

}  // namespace travik::testing

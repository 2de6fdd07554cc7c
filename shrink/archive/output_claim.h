// One job at a time per output: the claim on "<output>.tmp" that a job holds while it runs.
#pragma once

#include <filesystem>

namespace travik {

namespace fs = std::filesystem;

// Holds a lock on "<output>.tmp.lock" for as long as it lives, so that a second job on the same
// output fails at once instead of replacing the first one's "<output>.tmp". The lock goes with
// the process, so a killed job's claim never blocks the next; the file itself is removed when
// the claim ends. Where no lock file can be made (a read-only folder), nothing is claimed and
// packing fails later with the system's own message.
class OutputClaim {
  public:
    // Fails with ArchiveError "Another job is writing this output: " + output while another
    // claim on it is held.
    explicit OutputClaim(const fs::path& output);
    ~OutputClaim();
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;

  private:
    fs::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace travik

// Lock files that say whether the process that made them still lives.
#pragma once

#include <filesystem>

namespace travik {

namespace fs = std::filesystem;

// A lock file that this process holds until it lets go or ends, however it ends: while it is
// held, no other process can take it. Empty when default-made.
class HeldLock {
  public:
    HeldLock() = default;
    ~HeldLock();
    HeldLock(HeldLock&& other) noexcept;
    HeldLock& operator=(HeldLock&& other) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const;
    void release() noexcept;

  private:
    friend HeldLock create_held_lock(const fs::path& path);
    friend HeldLock take_abandoned_lock(const fs::path& path);
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Makes the lock file path, held from the first moment it can be seen. Throws
// fs::filesystem_error.
HeldLock create_held_lock(const fs::path& path);

// The lock file at path when it exists and no living process holds it; else an empty lock.
HeldLock take_abandoned_lock(const fs::path& path);

// Removes target (the lock file itself, or the folder that holds it) with everything in it,
// and lets go of the lock, in the order that never shows the lock file unheld.
void remove_locked(const fs::path& target, HeldLock& lock) noexcept;

}  // namespace travik

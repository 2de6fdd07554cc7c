// Failures raised inside the shrink job.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace travik {

// The three kinds of picture failure that make one picture "failed" instead of failing the job.
enum class ImageErrorKind { unrecognised, io, invalid_value };

class ImageError : public std::runtime_error {
  public:
    ImageError(ImageErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ImageErrorKind kind() const noexcept { return kind_; }

  private:
    ImageErrorKind kind_;
};

// A failure of the workbook archive (libzip or the file system), with that library's own text.
class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A failure that the job raises itself, with one of its fixed English messages
// ("xl/media not found", ...).
class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The job was asked to stop (JobOptions::cancel): reported as "Interrupted", without a log.
class JobInterrupted : public std::runtime_error {
  public:
    JobInterrupted() : std::runtime_error("Interrupted") {}
};

// Throws JobInterrupted once cancel (when given) is true.
inline void throw_if_cancelled(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load()) {
        throw JobInterrupted();
    }
}

}  // namespace travik

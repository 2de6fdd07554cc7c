// libvips failures inside the picture step, and messages that belong to their own picture.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "shrink/errors.h"

namespace travik {

// libvips keeps one error buffer for the whole process, so a failed picture runs once more alone
// to read a message of its own; the turnstile lets that lone run in while others keep starting.
class LibraryGate {
  public:
    std::shared_lock<std::shared_mutex> shared() {
        std::lock_guard<std::mutex> turn(turnstile_);
        return std::shared_lock<std::shared_mutex>(lock_);
    }
    std::unique_lock<std::shared_mutex> alone() {
        std::lock_guard<std::mutex> turn(turnstile_);
        return std::unique_lock<std::shared_mutex>(lock_);
    }

  private:
    std::mutex turnstile_;
    std::shared_mutex lock_;
};

// The one gate of the process.
LibraryGate& library_gate();

// A libvips call failed inside an attempt; the message is only trusted when the attempt ran alone.
struct LibraryFailure {
    ImageErrorKind kind;
    std::string text;
};

// One line for the log: libvips ends every message with a line break and may stack several.
std::string one_line(std::string text);

// Runs step, turning a libvips failure into a LibraryFailure of the given kind.
template <class Step>
auto library_step(ImageErrorKind kind, Step&& step) {
    try {
        return step();
    } catch (const vips::VError& error) {
        throw LibraryFailure{kind, one_line(error.what())};
    }
}

// The libvips error text, taken and cleared at once; only this picture's while it runs alone.
std::string take_library_error();

// Why a picture failed when the image library ran out of memory on it.
inline constexpr std::string_view NOT_ENOUGH_MEMORY = "Not enough memory for this picture";

// Failures libvips only warns about (a failed allocation in its tile cache leaves rows unfilled
// and the save succeeds), counted for the whole process: an attempt that saw a count move cannot
// trust what it wrote.
struct LibraryWarnings {
    std::uint64_t memory = 0;  // allocations that failed
    std::uint64_t tiles = 0;   // tiles that a cache could not compute and blacked out
    // pictures whose decoder warned of corrupt data (libjpeg: a bad Huffman code, a premature
    // end) and went on, filling the rest in; told when the decoder is closed
    std::uint64_t damaged = 0;
    friend bool operator==(const LibraryWarnings&, const LibraryWarnings&) = default;
};

// Starts counting libvips' warnings (they are still shown as before); once, after the library
// starts.
void watch_library_warnings();

// The counts so far.
LibraryWarnings library_warnings();

}  // namespace travik

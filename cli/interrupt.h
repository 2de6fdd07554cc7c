// Interrupts: SIGINT and SIGTERM, and on Windows Ctrl+C, Ctrl+Break and closing the console.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace travik::cli {

// The first interrupt sets the flag, so that no new work starts and running jobs are cancelled;
// a second one ends the program at once with exit status 130. Signals ignored when the program
// started stay ignored.
void install_interrupt_handlers();

// Set by the first interrupt; jobs get it as their cancel flag.
const std::atomic<bool>& interrupt_flag();

inline bool interrupted() {
    return interrupt_flag().load();
}

// Called once the clean-up after an interrupt is done, just before the program exits: a
// console that is closing waits for it (Windows ends the program when its handler returns).
void interrupt_handled();

// The one line an interrupted run ends with.
inline std::string interrupted_line(std::size_t done, std::size_t total) {
    return "interrupted: " + std::to_string(done) + " of " + std::to_string(total) +
           " workbooks done; nothing half-written left";
}

}  // namespace travik::cli

// Interrupts: SIGINT, SIGTERM, SIGHUP and SIGQUIT, and on Windows Ctrl+C, Ctrl+Break and closing
// the console. A reader that goes away (SIGPIPE) is no interrupt: it ends the report only.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace travik::cli {

// The first interrupt sets the flag, so that no new work starts and running jobs are cancelled;
// a second one ends the program at once with the exit status of the first. Signals ignored when
// the program started stay ignored. A write to a closed pipe fails instead of ending the program.
void install_interrupt_handlers();

// The exit status of an interrupted run: 128 + the number of the first signal (130 on Windows).
int interrupted_status();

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

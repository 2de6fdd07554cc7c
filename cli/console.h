// The console's output code page: UTF-8 while travik-cli runs, the console's own one after it.
// Windows only; elsewhere both do nothing.
#pragma once

namespace travik::cli {

// Switches the console's output to UTF-8 and remembers the code page it had. Without a console
// (output to a file or a pipe) nothing changes.
void use_utf8_console_output();

// Puts back the code page use_utf8_console_output() found; safe to call more than once and from
// the console's interrupt handler, so an interrupted run leaves the console as it was too.
void restore_console_output() noexcept;

// RAII for main: UTF-8 from here to the end of the scope.
struct Utf8ConsoleOutput {
    Utf8ConsoleOutput() { use_utf8_console_output(); }
    ~Utf8ConsoleOutput() { restore_console_output(); }
    Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
    Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;
};

}  // namespace travik::cli

#include "cli/console.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#endif

namespace travik::cli {

#ifdef _WIN32
namespace {

// 0: nothing to put back. Atomic: the console handler runs on a thread of its own.
std::atomic<UINT> code_page_before{0};

}  // namespace

void use_utf8_console_output() {
    // A Chinese cmd.exe runs in 936 or 950; programs started after this one expect it back.
    const UINT before = GetConsoleOutputCP();
    if (before == 0 || before == CP_UTF8) {
        return;
    }
    if (SetConsoleOutputCP(CP_UTF8)) {
        code_page_before.store(before);
    }
}

void restore_console_output() noexcept {
    const UINT before = code_page_before.exchange(0);
    if (before != 0) {
        SetConsoleOutputCP(before);
    }
}
#else
void use_utf8_console_output() {}

void restore_console_output() noexcept {}
#endif

}  // namespace travik::cli

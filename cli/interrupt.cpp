#include "cli/interrupt.h"

#include "cli/arguments.h"
#include "cli/console.h"

#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace travik::cli {

namespace {

// All lock-free, so the handlers may touch them.
std::atomic<bool> flag{false};
std::atomic<int> count{0};
std::atomic<int> status{EXIT_INTERRUPTED};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

#ifdef _WIN32
HANDLE handled_event = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    if (count.fetch_add(1) >= 1) {
        // As _exit: ExitProcess would run every library's detach code beside live workers.
        restore_console_output();
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXIT_INTERRUPTED));
    }
    flag.store(true);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process when this returns, and at the latest after about 5 s: wait
        // for the clean-up within that time.
        if (handled_event != nullptr) {
            WaitForSingleObject(handled_event, 4500);
        }
    }
    return TRUE;
}
#else
void on_signal(int signal_number) {
    if (count.fetch_add(1) >= 1) {
        _exit(status.load());
    }
    status.store(128 + signal_number);
    flag.store(true);
}

// A reader that went away fails the write with EPIPE instead of killing the program halfway:
// the report ends there, and the jobs still finish and clean up.
void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}
#endif

}  // namespace

void install_interrupt_handlers() {
#ifdef _WIN32
    handled_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and waits resume; the flag is polled.
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal ignored from the start (nohup, a background job of a script) stays ignored.
        struct sigaction old {};
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
    ignore_broken_pipes();
#endif
}

int interrupted_status() {
    return status.load();
}

const std::atomic<bool>& interrupt_flag() {
    return flag;
}

void interrupt_handled() {
#ifdef _WIN32
    if (handled_event != nullptr) {
        SetEvent(handled_event);
    }
#endif
}

}  // namespace travik::cli

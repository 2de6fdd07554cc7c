// Runs this benchmark program again in a child process, so that each case's peak memory is its
// own, and reads back what the child printed; or runs another program to its end.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace travik::bench {

// The peak resident memory of this process since it started, from the kernel (VmHWM). Read by
// the child itself: the rusage of a forked child also counts the parent's pages at the fork.
inline double own_peak_mb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
            break;
        }
    }
    std::fclose(status);
    return static_cast<double>(kb) / 1024.0;
}

// A child prints "peak_mb N" (from own_peak_mb) as its last line.
inline void print_own_peak() {
    std::printf("peak_mb %.1f\n", own_peak_mb());
}

struct ChildRun {
    double seconds = 0;
    double peak_mb = 0;  // 0 when the child died before printing it
    int status = 0;      // as waitpid reports it
    std::string output;  // what the child printed, without its peak line
    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs /proc/self/exe with args and waits for it.
inline ChildRun run_self(std::vector<std::string> args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        std::string self = "/proc/self/exe";
        std::vector<char*> argv;
        argv.push_back(self.data());
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    ChildRun out;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        out.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    waitpid(child, &out.status, 0);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (const std::size_t at = out.output.rfind("peak_mb "); at != std::string::npos) {
        out.peak_mb = std::stod(out.output.substr(at + 8));
        out.output.erase(at);
    }
    while (!out.output.empty() && out.output.back() == '\n') {
        out.output.pop_back();
    }
    return out;
}

struct ProgramRun {
    double seconds = 1e300;  // wall time
    double cpu_seconds = 0;
    double peak_mb = 0;
    int status = 0;  // as wait4 reports it
    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs program with args to its end, its standard output thrown away. The CPU time and peak
// memory are wait4's, which count what the child had from this process at the fork: they are
// its own only while this process stays small.
inline ProgramRun run_program(const char* program, const std::vector<std::string>& args) {
    std::fflush(stdout);  // or the child would print this process's buffered lines again
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::FILE* sink = std::freopen("/dev/null", "w", stdout);
        (void)sink;
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    ProgramRun out;
    rusage usage{};
    wait4(child, &out.status, 0, &usage);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return out;
}

}  // namespace travik::bench

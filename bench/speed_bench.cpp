// travik-cli beside a single-threaded reference of the same rules (bench/reference.py: Python and
// Pillow), interleaved round by round on the photo, screenshot and report workbooks, the median of
// the rounds: wall time of each, the ratio, Travik's serial tail (the time during which fewer than
// half the cores were busy), its CPU time, peak memory and output size; with --baseline, the same
// for another travik-cli (say one built from main) in the same rounds, and the two compared:
// with the tree before a change as the baseline, the output size against before.
//
//   speed_bench [--workbook photos|screenshots|report|all] [--rounds N] [--cli CLI]
//               [--baseline CLI] [--no-reference]
//
// --cli times another travik-cli than the one built beside it.
//
// Limits 1600x1200. The cores are those this process may run on: run it under
// "taskset -c 0-11" or "taskset -c 0,1" for the figures of 12 and of 2 cores.
#include <vips/vips8>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_run.h"
#include "bench/workbooks.h"
#include "shrink/platform.h"

namespace travik::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* MAX_WIDTH = "1600";
constexpr const char* MAX_HEIGHT = "1200";
constexpr auto SAMPLE = std::chrono::milliseconds(50);

struct Measured {
    double seconds = 0;
    double cpu_seconds = 0;
    double serial_seconds = 0;  // wall time with fewer than half the cores busy
    double peak_mb = 0;
    std::uintmax_t output_bytes = 0;
};

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// User and system time of process pid and all its threads, living and ended, in seconds.
double process_cpu(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // After the name: state is field 3, utime and stime are fields 14 and 15.
    std::size_t at = close + 2;
    for (int field = 3; field < 14 && at != std::string::npos; ++field) {
        at = text.find(' ', at) + 1;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (at == 0 || std::sscanf(text.c_str() + at, "%llu %llu", &user, &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs argv in a child and samples its CPU time every SAMPLE until it ends. This process stays
// small (the workbooks are made in a child of their own), so wait4's peak is the child's own.
Measured run_sampled(const std::vector<std::string>& argv, unsigned cores) {
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::FILE* sink = std::freopen("/dev/null", "w", stdout);
        (void)sink;
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Measured out;
    int status = 0;
    rusage usage{};
    double last_cpu = 0;
    auto last = start;
    for (;;) {
        std::this_thread::sleep_for(SAMPLE);
        if (wait4(child, &status, WNOHANG, &usage) == child) {
            break;
        }
        const double cpu = process_cpu(child);
        const auto now = std::chrono::steady_clock::now();
        if (cpu >= 0) {
            const double wall = std::chrono::duration<double>(now - last).count();
            if ((cpu - last_cpu) < wall * cores / 2.0) {
                out.serial_seconds += wall;
            }
            last_cpu = cpu;
            last = now;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    out.seconds = std::chrono::duration<double>(end - start).count();
    out.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The last part interval, between the last sample and the end.
    const double tail = std::chrono::duration<double>(end - last).count();
    if (out.cpu_seconds - last_cpu < tail * cores / 2.0) {
        out.serial_seconds += tail;
    }
    out.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return out;
}

Measured run_job(const std::vector<std::string>& argv, const fs::path& output, unsigned cores) {
    std::error_code ec;
    fs::remove(output, ec);
    Measured m = run_sampled(argv, cores);
    m.output_bytes = fs::file_size(output, ec);
    return m;
}

Measured run_cli(const std::string& cli, const fs::path& input, const fs::path& output,
                 unsigned cores) {
    return run_job({cli, input.string(), output.string(), "--max-width", MAX_WIDTH, "--max-height",
                    MAX_HEIGHT},
                   output, cores);
}

Measured run_reference(const fs::path& input, const fs::path& output, unsigned cores) {
    return run_job({"/usr/bin/python3", TRAVIK_REFERENCE, input.string(), output.string(),
                    MAX_WIDTH, MAX_HEIGHT},
                   output, cores);
}

// The median of each figure on its own.
Measured median(std::vector<Measured> runs) {
    auto mid = [&](auto field) {
        std::vector<double> values;
        for (const Measured& m : runs) {
            values.push_back(static_cast<double>(m.*field));
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Measured out;
    out.seconds = mid(&Measured::seconds);
    out.cpu_seconds = mid(&Measured::cpu_seconds);
    out.serial_seconds = mid(&Measured::serial_seconds);
    out.peak_mb = mid(&Measured::peak_mb);
    out.output_bytes = runs.front().output_bytes;
    return out;
}

// Child: writes the workbook of one kind into folder.
int make(const fs::path& folder, const std::string& kind) {
    if (VIPS_INIT("speed_bench")) {
        return 1;
    }
    fs::create_directories(folder);
    const Workbook book = kind == "report"
                              ? make_report(folder)
                              : make_workbook(kind, kind == "photos" ? 24 : 40, folder);
    std::printf("%s\n", book.description.c_str());
    vips_shutdown();
    return 0;
}

void print_cli(const char* name, const Measured& m) {
    std::printf(
        "  %-10s %7.2f s  CPU %7.2f s (%4.1f cores)  serial tail %5.2f s  peak %7.1f MB"
        "  output %llu B\n",
        name, m.seconds, m.cpu_seconds, m.cpu_seconds / m.seconds, m.serial_seconds, m.peak_mb,
        static_cast<unsigned long long>(m.output_bytes));
}

struct Options {
    std::vector<std::string> kinds{"photos", "screenshots", "report"};
    int rounds = 3;
    std::string cli = TRAVIK_CLI;
    std::string baseline;
    bool reference = true;
};

void bench_workbook(const std::string& kind, const Options& options, const fs::path& folder,
                    unsigned cores) {
    const ChildRun made = run_self({"--make", folder.string(), kind});
    if (!made.ok()) {
        std::fprintf(stderr, "could not make the %s workbook\n", kind.c_str());
        std::exit(1);
    }
    const fs::path input = folder / (kind + ".xlsx");
    std::printf("%s: %s, %.1f MB\n", kind.c_str(), made.output.c_str(),
                static_cast<double>(fs::file_size(input)) / 1048576.0);
    std::vector<Measured> reference;
    std::vector<Measured> travik;
    std::vector<Measured> baseline;
    for (int r = 0; r < options.rounds; ++r) {
        // Taking turns, each first every other round, so that a busy spell of the machine
        // falls on all.
        if (options.reference && r % 2 == 0) {
            reference.push_back(run_reference(input, folder / "reference.xlsx", cores));
        }
        if (!options.baseline.empty() && r % 2 == 1) {
            baseline.push_back(run_cli(options.baseline, input, folder / "baseline.xlsx", cores));
        }
        travik.push_back(run_cli(options.cli, input, folder / "travik.xlsx", cores));
        if (!options.baseline.empty() && r % 2 == 0) {
            baseline.push_back(run_cli(options.baseline, input, folder / "baseline.xlsx", cores));
        }
        if (options.reference && r % 2 == 1) {
            reference.push_back(run_reference(input, folder / "reference.xlsx", cores));
        }
    }
    const Measured t = median(travik);
    print_cli("travik", t);
    if (options.reference) {
        const Measured ref = median(reference);
        std::printf("  reference  %7.2f s  CPU %7.2f s  peak %7.1f MB  output %llu B\n",
                    ref.seconds, ref.cpu_seconds, ref.peak_mb,
                    static_cast<unsigned long long>(ref.output_bytes));
        std::printf("  ratio      %7.2f x\n", ref.seconds / t.seconds);
    }
    if (!options.baseline.empty()) {
        const Measured base = median(baseline);
        print_cli("baseline", base);
        if (options.reference) {
            std::printf("  baseline's ratio %7.2f x\n", median(reference).seconds / base.seconds);
        }
        std::printf(
            "  against the baseline: %.2f x as fast, output %+.3f %%\n", base.seconds / t.seconds,
            100.0 * (static_cast<double>(t.output_bytes) / static_cast<double>(base.output_bytes) -
                     1.0));
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

Options parse(int argc, char** argv) {
    Options out;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--workbook" && has_value) {
            const std::string kind = argv[++i];
            if (kind != "all") {
                out.kinds = {kind};
            }
        } else if (option == "--rounds" && has_value) {
            out.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (option == "--cli" && has_value) {
            out.cli = argv[++i];
        } else if (option == "--baseline" && has_value) {
            out.baseline = argv[++i];
        } else if (option == "--no-reference") {
            out.reference = false;
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            std::exit(2);
        }
    }
    return out;
}

}  // namespace
}  // namespace travik::bench

int main(int argc, char** argv) {
    using namespace travik::bench;
    if (argc == 4 && std::string(argv[1]) == "--make") {
        return make(argv[2], argv[3]);
    }
    const Options options = parse(argc, argv);
    const unsigned cores = usable_cores();
    std::printf("%u cores, limits %sx%s, median of %d rounds\n", cores, MAX_WIDTH, MAX_HEIGHT,
                options.rounds);
    const fs::path folder =
        travik::temp_folder() / ("travik_speed_bench_" + std::to_string(getpid()));
    for (const std::string& kind : options.kinds) {
        bench_workbook(kind, options, folder, cores);
    }
    return 0;
}

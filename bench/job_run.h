// One shrink job run in this process: each stage timed, CPU time, the job's peak memory and the
// output's size, printed for a reader and as "FIGURE name value" lines for the parent process.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/workbooks.h"
#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/job/job.h"

namespace travik::bench {

struct Memory {
    double rss_mb = -1;
    double peak_mb = -1;
};

inline Memory read_memory() {
    Memory out;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        double kb = 0;
        if (key == "VmRSS:" && status >> kb) {
            out.rss_mb = kb / 1024.0;
        } else if (key == "VmHWM:" && status >> kb) {
            out.peak_mb = kb / 1024.0;
        }
    }
    return out;
}

// Starts a new peak-memory measurement (Linux 4.0 and later), so that what the process did
// before the job does not count towards the job's peak.
inline bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

inline double seconds(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e9;
}

inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// The size the output would have with every member deflated by zlib level 9, one after another.
inline std::uintmax_t zlib_size(const fs::path& output, const fs::path& folder) {
    const fs::path unpacked = folder / "zlib_unpacked";
    const fs::path repacked = folder / "zlib.xlsx";
    fs::remove_all(unpacked);
    std::vector<std::string> order;
    {
        const travik::ZipReader archive(output);
        travik::safe_extract_excel(archive, unpacked);
        order = archive.member_names();
    }
    travik::PackOptions zlib;
    zlib.zlib = true;
    travik::write_pack_entries(travik::list_pack_entries(unpacked, order), repacked, zlib);
    const std::uintmax_t size = fs::file_size(repacked);
    fs::remove_all(unpacked);
    fs::remove(repacked);
    return size;
}

// Each stage's time as the job reports it.
struct StageTimes {
    std::chrono::nanoseconds extract{0};
    std::chrono::nanoseconds pictures{0};
    std::chrono::nanoseconds members{0};
    std::chrono::nanoseconds pack{0};
    std::chrono::nanoseconds slowest_picture{0};
    // "picture" is reported right after that picture's "progress" message is posted.
    std::chrono::steady_clock::time_point last_progress{};
    std::chrono::nanoseconds progress_gap{0};

    void record(std::string_view stage, std::chrono::nanoseconds elapsed) {
        const auto now = std::chrono::steady_clock::now();
        if (stage == "extract") {
            extract = elapsed;
            last_progress = now;
        } else if (stage == "pictures") {
            pictures = elapsed;
        } else if (stage == "members") {
            members = elapsed;
        } else if (stage == "pack") {
            pack = elapsed;
        } else if (stage == "picture") {
            slowest_picture = std::max(slowest_picture, elapsed);
            progress_gap =
                std::max(progress_gap,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_progress));
            last_progress = now;
        }
    }
};

// The job's messages boiled down: the picture count and how it ended.
struct JobEnding {
    std::size_t count = 0;
    std::string last_kind;
    std::string last_text;  // the summary or the failure
};

inline JobEnding drain_messages(travik::JobQueue& queue) {
    JobEnding ending;
    while (std::optional<travik::JobMessage> m = queue.try_take()) {
        if (m->kind == "total") {
            ending.count = m->count;
        }
        ending.last_kind = m->kind;
        if (m->kind == "sizes" || m->kind == "error") {
            ending.last_text = m->text;
        }
    }
    return ending;
}

inline void print_times(const StageTimes& times, std::chrono::nanoseconds total, double cpu,
                        std::size_t count, double output_size, unsigned workers) {
    // The slowest single stage: extraction, the pictures, the members deflated beside them,
    // or packing what is left.
    const double slowest_stage = std::max({seconds(times.extract), seconds(times.pictures),
                                           seconds(times.members), seconds(times.pack)});
    std::printf("  total      %8.2f s   CPU %.2f s (%.1f cores busy)\n", seconds(total), cpu,
                cpu / seconds(total));
    std::printf("  extract    %8.2f s\n", seconds(times.extract));
    std::printf("  pictures   %8.2f s   %.2f pictures/s, slowest picture %.2f s\n",
                seconds(times.pictures), static_cast<double>(count) / seconds(times.pictures),
                seconds(times.slowest_picture));
    std::printf(
        "  progress   %8.2f s   longest wait between two progress messages, %.1fx the "
        "slowest picture\n",
        seconds(times.progress_gap), seconds(times.progress_gap) / seconds(times.slowest_picture));
    if (times.members.count() > 0) {
        std::printf("  members    %8.2f s   deflated while the pictures ran\n",
                    seconds(times.members));
    }
    std::printf("  pack       %8.2f s\n", seconds(times.pack));
    std::printf("  output     %8.0f bytes\n", output_size);
    std::printf(
        "FIGURE wall %.6f\nFIGURE cpu %.6f\nFIGURE extract %.6f\nFIGURE pictures %.6f\n"
        "FIGURE members %.6f\nFIGURE pack %.6f\nFIGURE slowest_stage %.6f\n"
        "FIGURE output %.0f\nFIGURE workers %u\nFIGURE progress_gap %.6f\n"
        "FIGURE slowest_picture %.6f\n",
        seconds(total), cpu, seconds(times.extract), seconds(times.pictures),
        seconds(times.members), seconds(times.pack), slowest_stage, output_size, workers,
        seconds(times.progress_gap), seconds(times.slowest_picture));
}

// Prints the peak; false when one worker's job took more than the largest picture allows.
inline bool check_peak_memory(const Workbook& workbook, const Memory& baseline, const Memory& after,
                              bool peak_reset, unsigned workers) {
    if (after.peak_mb < 0) {
        std::printf("  peak RSS   not available on this system\n");
        return true;
    }
    // The job's own memory is what it adds to the process: the libraries' resident pages
    // (about 40 MB with libvips, Qt Gui and ICU) are there before any job starts.
    const double job_peak = after.peak_mb - baseline.rss_mb;
    std::printf("  peak RSS   %8.1f MB%s, %.1f MB before the job: %.1f MB for the job\n",
                after.peak_mb, peak_reset ? "" : " (process peak: could not reset)",
                baseline.rss_mb, job_peak);
    std::printf("FIGURE peak_mb %.1f\n", after.peak_mb);
    // One picture at a time, and no member held whole beside it: the pictures alone set the
    // peak. (The report's 10 MB worksheet is deflated in memory.)
    if (workers != 1 || workbook.name == "report") {
        return true;
    }
    const double limit = 2.5 * workbook.largest_decoded_mb;
    const bool ok = job_peak < limit;
    std::printf(
        "  largest decoded picture %.1f MB; job's peak below 2.5 times that (%.1f MB): "
        "%s\n",
        workbook.largest_decoded_mb, limit, ok ? "yes" : "NO");
    return ok;
}

inline bool run_job(const Workbook& workbook, const fs::path& folder, std::int64_t width,
                    std::int64_t height, unsigned threads, bool with_zlib) {
    // Empty the operation cache without destroying it (vips_cache_drop_all is for shutdown).
    const int cache_max = vips_cache_get_max();
    vips_cache_set_max(0);
    vips_cache_set_max(cache_max);
    malloc_trim(0);
    const bool peak_reset = reset_peak_memory();
    const Memory baseline = read_memory();

    StageTimes times;
    travik::JobOptions options;
    options.threads = threads;
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds elapsed) {
        times.record(stage, elapsed);
    };
    travik::JobQueue queue;
    const fs::path output = folder / (workbook.name + "_small.xlsx");
    const double cpu_before = cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    travik::process_excel({workbook.path, output, width, height}, queue, {folder / "logs", folder},
                          options);
    const auto total = std::chrono::steady_clock::now() - started;
    const double cpu = cpu_seconds() - cpu_before;
    const Memory after = read_memory();

    const JobEnding ending = drain_messages(queue);
    const unsigned workers = travik::job_threads(options);
    std::printf("\n%s: %s at %lldx%lld, %u worker%s\n", workbook.name.c_str(),
                workbook.description.c_str(), static_cast<long long>(width),
                static_cast<long long>(height), workers, workers == 1 ? "" : "s");
    if (ending.last_kind != "done") {
        std::printf("  the job failed: %s\n", ending.last_text.c_str());
        return false;
    }
    std::printf("  %s\n", ending.last_text.c_str());
    print_times(times, total, cpu, ending.count, static_cast<double>(fs::file_size(output)),
                workers);
    if (with_zlib) {
        const auto zlib = static_cast<double>(zlib_size(output, folder));
        std::printf("  zlib 9     %8.0f bytes with every member deflated by zlib level 9\n", zlib);
        std::printf("FIGURE zlib %.0f\n", zlib);
    }
    const bool ok = check_peak_memory(workbook, baseline, after, peak_reset, workers);
    std::fflush(stdout);
    return ok;
}

}  // namespace travik::bench

// The shrink job: input workbook in, output workbook with downsized pictures out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shrink/job/message_queue.h"

namespace travik {

namespace fs = std::filesystem;

class WorkerPool;
class MemoryBudget;
struct ImageResult;

// One message from the job to whoever shows it. Kinds and their values:
//   "total"    count
//   "log"      text (one picture's line)
//   "progress" index (from 1), count
//   "sizes"    text (the summary)
//   "done"     text (the output path)
//   "error"    text (the failure, two line breaks, "Log: " and the log's path)
struct JobMessage {
    std::string kind;
    std::string text;
    std::size_t index = 0;
    std::size_t count = 0;
    friend bool operator==(const JobMessage&, const JobMessage&) = default;
};

using JobQueue = MessageQueue<JobMessage>;

struct JobArgs {
    fs::path input;
    fs::path output;
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
    // 0: every picture fits the box. MIN_PPI to MAX_PPI: each picture is sized for where the
    // workbook shows it at this many pixels per inch, the box its cap (shrink/job/shown_limits).
    unsigned ppi = 0;
};

// Where a job writes what it leaves behind; the defaults are the user's real folders.
struct JobPlaces {
    fs::path log_dir;   // empty: "TravikLogs" in the home folder
    fs::path temp_dir;  // empty: the system's temporary folder
};

// How a job runs, beyond its arguments. The defaults are what the window uses.
struct JobOptions {
    // Workers for pictures and packing; 0: one per core the job may run on, 1: all on the job's
    // own thread. The messages and the output are the same whatever the value.
    unsigned threads = 0;
    // Bytes the pictures being decoded at one time may take, judged from their headers; 0: what
    // the process may use (usable_memory). A picture above it runs alone.
    std::uint64_t memory_budget = 0;
    // Called on the job's thread as each stage ends: "extract", "picture" (each picture's own
    // work), "shown" (reading where the pictures are shown, with a ppi only), "pictures",
    // "members" (with several workers only) and "pack". A throw fails the job.
    std::function<void(std::string_view stage, std::chrono::nanoseconds elapsed)> on_stage;
    // Once true (from any thread), the job stops the pictures it is on within a tile, starts no
    // new one, cleans up, leaves the output as it was and posts one "error" reading exactly
    // "Interrupted", without a failure log (unless the output is already in place: then "done"
    // as usual).
    const std::atomic<bool>* cancel = nullptr;
    // Workers and memory shared with other jobs (start_job_pool, budget_for_jobs), so that jobs
    // side by side never ask for more than there is; each may be given without the other. A
    // given pool makes threads unused, a given budget memory_budget.
    WorkerPool* pool = nullptr;
    MemoryBudget* budget = nullptr;
    // 0: PNG pictures as always. 1 to 100: PNG palette mode at that quality (see ImageOptions).
    unsigned png_palette_quality = 0;
    // 0: JPEG and WebP at JPEG_QUALITY. Below it: at this quality (see ImageOptions).
    unsigned lossy_quality = 0;
    // Called on the job's thread with each picture's outcome, in list order, before its "log".
    std::function<void(std::size_t index, const ImageResult& result)> on_picture;
};

// The most workers a job starts, whatever it is asked for.
inline constexpr unsigned MAX_JOB_THREADS = 64;

// The members that the pictures leave alone are deflated ahead of packing until their sizes add
// up to this; the rest wait for packing, which keeps its own bounded window.
inline constexpr std::uint64_t PRECOMPRESS_BUDGET = std::uint64_t{256} << 20;

// The workers a job with these options starts.
unsigned job_threads(const JobOptions& options);

// Whether the file name has one of the workbook extensions the job accepts (SUPPORTED_EXCEL),
// compared lower-cased.
bool is_supported_workbook(const fs::path& path);

// Runs the whole job on the calling thread. Its outcome is in the messages: it never throws.
void process_excel(const JobArgs& args, JobQueue& message_queue, const JobPlaces& places = {},
                   const JobOptions& options = {});

// The log line of one picture in the current language, such as
// "[OK] image3.png: 2560×1920 → 1600×1200".
std::string log_line(const ImageResult& result);

}  // namespace travik

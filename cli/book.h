// One workbook of a batch from start to end: its job, and then what becomes of its result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cli/plan.h"
#include "shrink/job/job.h"
#include "shrink/target/target.h"

namespace travik::cli {

enum class Outcome { shrunk, unchanged, failed, interrupted };

// Shared between the worker that runs the workbook and the thread that reports it.
struct BookSlot {
    enum Stage : int { waiting, running, finished };
    std::atomic<int> stage{waiting};
    JobQueue queue;  // the job's messages, taken by the reporting thread only

    // Reporting thread only: the messages taken so far and the picture counts.
    std::vector<JobMessage> messages;
    std::size_t pictures = 0;
    std::size_t pictures_done = 0;
    std::size_t pictures_failed = 0;

    // The job's last message, as the reporting thread saw it; under the batch's mutex.
    bool job_ended = false;
    bool job_done = false;
    std::string job_error;

    // Written by the worker before stage becomes finished (job_output before running).
    fs::path job_output;
    Outcome outcome = Outcome::failed;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::string reason;  // the failure text
    TargetResult target;  // with --target-size: what it reached, or why not
};

// What the workers and the reporting thread share besides the slots.
struct BatchSync {
    std::mutex mutex;
    std::condition_variable job_ended;     // reporting thread -> workers
    std::condition_variable job_returned;  // workers -> reporting thread
};

// The job's failure text without the line naming its failure log (a dry run's log is gone with
// its temporary folder).
std::string without_log(const std::string& error);

// Runs the book's job and puts its result in place (copy, backup, rename, times).
// The messages go through slot.queue; the outcome is in the slot once its stage is finished.
void run_book(const BatchPlan& plan, const PlannedBook& book, std::size_t index,
              const fs::path& temp_dir, JobOptions options, BookSlot& slot, BatchSync& sync);

}  // namespace travik::cli

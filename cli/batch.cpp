#include "cli/batch.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/batch_report.h"
#include "cli/book.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/leftovers.h"
#include "cli/report.h"
#include "cli/run_folder.h"
#include "shrink/job/failure_log.h"
#include "shrink/job/human_size.h"
#include "shrink/job/memory_budget.h"
#include "shrink/job/picture_runner.h"
#include "shrink/job/pool.h"
#include "shrink/platform.h"
#include "texts/texts.h"

namespace travik::cli {

namespace {

// Workbooks with nothing to shrink get no failure log; nor should their empty folder stay.
class LogFolderTidy {
  public:
    LogFolderTidy() : log_dir_(default_log_dir()) {
        std::error_code ec;
        had_log_dir_ = fs::exists(log_dir_, ec);
    }

    void tidy() const {
        std::error_code ignored;
        if (!had_log_dir_ && fs::is_empty(log_dir_, ignored) && !ignored) {
            fs::remove(log_dir_, ignored);
        }
    }

  private:
    fs::path log_dir_;
    bool had_log_dir_ = false;
};

// The workers that run the books, and the reporting thread's view of them.
class BatchRunner {
  public:
    BatchRunner(const Options& options, const BatchPlan& plan, const fs::path& run_folder)
        : options_(options),
          plan_(plan),
          count_(plan.books.size()),
          run_folder_(run_folder),
          report_(options, plan) {
        for (std::size_t i = 0; i < count_; ++i) {
            slots_.push_back(std::make_unique<BookSlot>());
        }
        job_options_ = plan.job_options;
    }

    // Jobs side by side share one set of workers, so that together they never ask for more
    // cores than one job would, and all jobs one memory budget measured before any runs, so
    // that what a picture may take is the same however many run at once. False when the
    // workers could not start (printed).
    bool share_workers() {
        const unsigned threads = workers_within_limits(job_threads(job_options_), 0);
        budget_ = budget_for_jobs(threads, job_options_.memory_budget);
        job_options_.budget = budget_.get();
        if (plan_.jobs <= 1) {
            return true;
        }
        try {
            pool_ = start_job_pool(threads);
        } catch (const std::system_error& error) {
            print_error(std::string("could not start the jobs: ") + error.what());
            return false;
        }
        job_options_.pool = pool_.get();
        return true;
    }

    // False when not even one worker could start (printed); fewer than asked is fine.
    bool start_workers() {
        workers_left_ = plan_.jobs;
        for (unsigned w = 0; w < plan_.jobs; ++w) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error& error) {
                // No thread more: the books go to the workers that did start.
                if (w == 0) {
                    print_error(std::string("could not start the jobs: ") + error.what());
                    return false;
                }
                workers_left_.fetch_sub(plan_.jobs - w);
                break;
            }
        }
        return true;
    }

    // Reports the books in input order as they finish, until all have or an interrupt stopped
    // the workers; then the books that ended after an unfinished one.
    void report_books() {
        for (;;) {
            {
                std::unique_lock lock(sync_.mutex);
                sync_.job_returned.wait_for(lock, std::chrono::milliseconds(20));
            }
            take_messages();
            while (reported_ < count_ && slots_[reported_]->stage.load() == BookSlot::finished) {
                report_.book(plan_.books[reported_], *slots_[reported_]);
                ++reported_;
            }
            // A worker ends only after its book has, and starts none after an interrupt.
            if (reported_ == count_ || (interrupted() && workers_left_.load() == 0)) {
                break;
            }
            show_progress();
        }
        for (std::thread& worker : workers_) {
            worker.join();
        }
        for (std::size_t i = reported_; i < count_; ++i) {
            if (slots_[i]->stage.load() == BookSlot::finished) {
                report_.book(plan_.books[i], *slots_[i]);
            }
        }
    }

    BatchReport& report() { return report_; }

  private:
    void work() {
        for (;;) {
            if (interrupted()) {
                break;
            }
            const std::size_t i = next_.fetch_add(1);
            if (i >= count_) {
                break;
            }
            run_book(plan_, plan_.books[i], i, run_folder_, job_options_, *slots_[i], sync_);
        }
        // libvips keeps per-thread buffers; this worker is about to end.
        vips_thread_shutdown();
        std::lock_guard lock(sync_.mutex);
        workers_left_.fetch_sub(1);
        sync_.job_returned.notify_all();
    }

    void take_messages() {
        for (std::size_t i = reported_; i < count_; ++i) {
            BookSlot& slot = *slots_[i];
            if (slot.stage.load() == BookSlot::waiting) {
                continue;
            }
            while (std::optional<JobMessage> m = slot.queue.try_take()) {
                if (plan_.dry_run && m->kind == "error") {
                    m->text = without_log(m->text);
                }
                if (m->kind == "total") {
                    slot.pictures = m->count;
                } else if (m->kind == "log") {
                    slot.pictures_failed += m->text.starts_with(failed_mark_) ? 1 : 0;
                } else if (m->kind == "progress") {
                    slot.pictures_done = m->index;
                } else if (m->kind == "done" || m->kind == "error") {
                    std::lock_guard lock(sync_.mutex);
                    slot.job_ended = true;
                    slot.job_done = m->kind == "done";
                    slot.job_error = m->text;
                    sync_.job_ended.notify_all();
                }
                if (options_.json) {
                    slot.messages.push_back(std::move(*m));
                }
            }
        }
    }

    void show_progress() {
        std::size_t pictures = 0;
        std::size_t pictures_done = 0;
        for (std::size_t i = reported_; i < count_; ++i) {
            if (slots_[i]->stage.load() == BookSlot::running) {
                pictures += slots_[i]->pictures;
                pictures_done += slots_[i]->pictures_done;
            }
        }
        report_.bar().show(reported_, count_,
                           "workbooks, " + std::to_string(pictures_done) + "/" +
                               std::to_string(pictures) + " pictures");
    }

    const Options& options_;
    const BatchPlan& plan_;
    const std::size_t count_;
    // How the log line of a picture that failed begins.
    const std::string failed_mark_ = "[" + t(TextKey::log_error) + "] ";
    const fs::path run_folder_;
    std::vector<std::unique_ptr<BookSlot>> slots_;
    BatchSync sync_;
    JobOptions job_options_;
    std::unique_ptr<WorkerPool> pool_;
    std::unique_ptr<MemoryBudget> budget_;
    std::atomic<std::size_t> next_{0};
    std::atomic<unsigned> workers_left_{0};
    std::vector<std::thread> workers_;
    BatchReport report_;
    std::size_t reported_ = 0;
};

// The outputs whose claims a killed run may have left: the job's, and with --in-place the
// workbook's own, held while its new version is put in place.
std::vector<fs::path> claimed_outputs(const BatchPlan& plan) {
    std::vector<fs::path> out;
    if (plan.dry_run) {
        return out;  // its jobs write into the run's own folder
    }
    for (const PlannedBook& book : plan.books) {
        out.push_back(book.output);
        if (plan.in_place) {
            fs::path staging = book.input;
            staging += ".tmp";
            out.push_back(staging);
        }
    }
    return out;
}

}  // namespace

int run_batch(const Options& options, BatchPlan plan) {
    const std::unique_ptr<RunFolder> run = start_run_folder();
    if (!run) {
        return EXIT_FAILED;
    }
    remove_abandoned_claims(claimed_outputs(plan));
    const LogFolderTidy log_folder;
    BatchRunner runner(options, plan, run->path());
    runner.report().unreadable_folders();
    if (!runner.share_workers() || !runner.start_workers()) {
        return EXIT_FAILED;
    }
    runner.report_books();
    log_folder.tidy();
    const bool was_interrupted = interrupted();
    runner.report().total(was_interrupted);
    if (was_interrupted) {
        return interrupted_status();
    }
    const bool output_failed = report_output_failure();
    return runner.report().any_failed() || output_failed ? EXIT_FAILED : EXIT_DONE;
}

}  // namespace travik::cli

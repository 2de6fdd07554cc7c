#include "cli/batch.h"

#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/book.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/report.h"
#include "cli/run_folder.h"
#include "shrink/job/failure_log.h"
#include "shrink/job/human_size.h"
#include "shrink/job/memory_budget.h"
#include "shrink/platform.h"
#include "shrink/job/picture_runner.h"
#include "shrink/job/pool.h"
#include "texts/texts.h"

namespace travik::cli {

namespace {

struct Totals {
    std::size_t shrunk = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::size_t done() const { return shrunk + unchanged + failed; }
};

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::shrunk:
            return "shrunk";
        case Outcome::unchanged:
            return "unchanged";
        case Outcome::failed:
            return "failed";
        case Outcome::interrupted:
            break;
    }
    return "interrupted";
}

// Prints what the batch leaves on standard output and error.
class BatchReport {
  public:
    BatchReport(const Options& options, const BatchPlan& plan)
        : options_(options),
          plan_(plan),
          bar_(!options.json && !options.quiet && is_terminal(stderr)) {}

    ProgressBar& bar() { return bar_; }

    // One workbook's block, once it is finished.
    void book(const PlannedBook& book, const BookSlot& slot) {
        if (slot.outcome == Outcome::interrupted) {
            return;
        }
        count(slot);
        const std::string mark = plan_.dry_run ? t(TextKey::dry_run_mark) : std::string();
        if (options_.json) {
            for (const JobMessage& m : slot.messages) {
                // The job's "error" for a workbook with nothing to shrink is no failure here.
                if (m.kind == "done") {
                    // The job wrote to a temporary place with --in-place and --dry-run.
                    JobMessage done = m;
                    done.text = path_to_utf8(book.output);
                    out_stream().line(json_line(done, &book.name));
                } else if (m.kind != "error" || slot.outcome == Outcome::failed) {
                    out_stream().line(json_line(m, &book.name));
                }
            }
            std::string line = "{\"kind\":\"file_done\",\"file\":" + json_string(book.name) +
                               ",\"output\":" + json_string(path_to_utf8(book.output)) +
                               ",\"outcome\":\"" + std::string(outcome_name(slot.outcome)) +
                               "\",\"before\":" + std::to_string(slot.before);
            if (slot.outcome != Outcome::failed) {
                line += ",\"after\":" + std::to_string(slot.after);
            }
            if (plan_.dry_run) {
                line += ",\"dry_run\":true";
            }
            out_stream().line(line + "}");
            return;
        }
        bar_.clear();
        switch (slot.outcome) {
            case Outcome::shrunk:
                if (!options_.quiet) {
                    out_stream().line(
                        fill(t(TextKey::batch_shrunk), {{"name", book.name},
                                                        {"before", human_size(slot.before)},
                                                        {"after", human_size(slot.after)}}) +
                        mark);
                }
                break;
            case Outcome::unchanged:
                if (!options_.quiet) {
                    out_stream().line(
                        fill(t(TextKey::batch_unchanged),
                             {{"name", book.name}, {"size", human_size(slot.before)}}) +
                        mark);
                }
                break;
            case Outcome::failed:
                err_stream().line(
                    fill(t(TextKey::batch_failed), {{"name", book.name}, {"reason", slot.reason}}) +
                    mark);
                break;
            case Outcome::interrupted:
                break;
        }
    }

    void total(bool was_interrupted) {
        if (options_.json) {
            std::string line =
                "{\"kind\":\"batch\",\"workbooks\":" + std::to_string(plan_.books.size()) +
                ",\"shrunk\":" + std::to_string(totals_.shrunk) +
                ",\"unchanged\":" + std::to_string(totals_.unchanged) +
                ",\"failed\":" + std::to_string(totals_.failed) +
                ",\"before\":" + std::to_string(totals_.before) +
                ",\"after\":" + std::to_string(totals_.after);
            if (plan_.dry_run) {
                line += ",\"dry_run\":true";
            }
            if (was_interrupted) {
                line += ",\"interrupted\":true";
            }
            out_stream().line(line + "}");
        } else if (!was_interrupted) {
            bar_.clear();
            out_stream().line(
                fill(t(TextKey::batch_total), {{"shrunk", std::to_string(totals_.shrunk)},
                                               {"unchanged", std::to_string(totals_.unchanged)},
                                               {"failed", std::to_string(totals_.failed)},
                                               {"before", human_size(totals_.before)},
                                               {"after", human_size(totals_.after)}}) +
                (plan_.dry_run ? t(TextKey::dry_run_mark) : std::string()));
        }
        if (was_interrupted) {
            bar_.clear();
            err_stream().line(interrupted_line(totals_.done(), plan_.books.size()));
        }
    }

    const Totals& totals() const { return totals_; }

  private:
    void count(const BookSlot& slot) {
        totals_.before += slot.before;
        // A failed workbook keeps its size: nothing of it changed.
        totals_.after += slot.outcome == Outcome::failed ? slot.before : slot.after;
        if (slot.outcome == Outcome::shrunk) {
            ++totals_.shrunk;
        } else if (slot.outcome == Outcome::unchanged) {
            ++totals_.unchanged;
        } else {
            ++totals_.failed;
        }
    }

    const Options& options_;
    const BatchPlan& plan_;
    ProgressBar bar_;
    Totals totals_;
};

}  // namespace

int run_batch(const Options& options, BatchPlan plan) {
    RunFolder run;
    // Workbooks with nothing to shrink get no failure log; nor should their empty folder stay.
    std::error_code ec;
    const fs::path log_dir = default_log_dir();
    const bool had_log_dir = fs::exists(log_dir, ec);
    auto tidy_log_dir = [&] {
        std::error_code ignored;
        if (!had_log_dir && fs::is_empty(log_dir, ignored) && !ignored) {
            fs::remove(log_dir, ignored);
        }
    };
    const std::size_t count = plan.books.size();
    std::vector<std::unique_ptr<BookSlot>> slots;
    for (std::size_t i = 0; i < count; ++i) {
        slots.push_back(std::make_unique<BookSlot>());
    }
    BatchSync sync;
    // Jobs side by side share one set of workers and one memory budget, so that together they
    // never ask for more cores or memory than one job would.
    JobOptions job_options = plan.job_options;
    std::unique_ptr<WorkerPool> pool;
    std::optional<MemoryBudget> budget;
    if (plan.jobs > 1) {
        try {
            pool = start_job_pool(job_threads(job_options));
        } catch (const std::system_error& error) {
            print_error(std::string("could not start the jobs: ") + error.what());
            return EXIT_FAILED;
        }
        budget.emplace(job_options.memory_budget != 0
                           ? job_options.memory_budget
                           : std::max<std::uint64_t>(physical_memory() / 4, 1));
        job_options.pool = pool.get();
        job_options.budget = &*budget;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> workers_left{plan.jobs};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < plan.jobs; ++w) {
        try {
            workers.emplace_back([&] {
                for (;;) {
                    if (interrupted()) {
                        break;
                    }
                    const std::size_t i = next.fetch_add(1);
                    if (i >= count) {
                        break;
                    }
                    run_book(plan, plan.books[i], i, run.path(), job_options, *slots[i], sync);
                }
                // libvips keeps per-thread buffers; this worker is about to end.
                vips_thread_shutdown();
                std::lock_guard lock(sync.mutex);
                workers_left.fetch_sub(1);
                sync.job_returned.notify_all();
            });
        } catch (const std::system_error& error) {
            // No thread more: the books go to the workers that did start.
            if (w == 0) {
                print_error(std::string("could not start the jobs: ") + error.what());
                return EXIT_FAILED;
            }
            workers_left.fetch_sub(plan.jobs - w);
            break;
        }
    }

    BatchReport report(options, plan);
    std::size_t reported = 0;
    auto take_messages = [&] {
        for (std::size_t i = reported; i < count; ++i) {
            BookSlot& slot = *slots[i];
            if (slot.stage.load() == BookSlot::waiting) {
                continue;
            }
            while (std::optional<JobMessage> m = slot.queue.try_take()) {
                if (m->kind == "total") {
                    slot.pictures = m->count;
                } else if (m->kind == "progress") {
                    slot.pictures_done = m->index;
                } else if (m->kind == "done" || m->kind == "error") {
                    std::lock_guard lock(sync.mutex);
                    slot.job_ended = true;
                    slot.job_done = m->kind == "done";
                    slot.job_error = m->text;
                    sync.job_ended.notify_all();
                }
                if (options.json) {
                    slot.messages.push_back(std::move(*m));
                }
            }
        }
    };
    auto show_progress = [&] {
        std::size_t pictures = 0;
        std::size_t pictures_done = 0;
        for (std::size_t i = reported; i < count; ++i) {
            if (slots[i]->stage.load() == BookSlot::running) {
                pictures += slots[i]->pictures;
                pictures_done += slots[i]->pictures_done;
            }
        }
        report.bar().show(reported, count,
                          "workbooks, " + std::to_string(pictures_done) + "/" +
                              std::to_string(pictures) + " pictures");
    };
    for (;;) {
        {
            std::unique_lock lock(sync.mutex);
            sync.job_returned.wait_for(lock, std::chrono::milliseconds(20));
        }
        take_messages();
        while (reported < count && slots[reported]->stage.load() == BookSlot::finished) {
            report.book(plan.books[reported], *slots[reported]);
            ++reported;
        }
        if (reported == count) {
            break;
        }
        if (interrupted()) {
            // A worker ends only after its book has, and starts none after an interrupt.
            if (workers_left.load() == 0) {
                break;
            }
        }
        show_progress();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // After an interrupt, books that ended after an unfinished one still get their lines.
    for (std::size_t i = reported; i < count; ++i) {
        if (slots[i]->stage.load() == BookSlot::finished) {
            report.book(plan.books[i], *slots[i]);
        }
    }
    tidy_log_dir();
    const bool was_interrupted = interrupted();
    report.total(was_interrupted);
    if (was_interrupted) {
        interrupt_handled();
        return EXIT_INTERRUPTED;
    }
    const bool output_failed = report_output_failure();
    return report.totals().failed > 0 || output_failed ? EXIT_FAILED : EXIT_DONE;
}

}  // namespace travik::cli

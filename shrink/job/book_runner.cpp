#include "shrink/job/book_runner.h"

#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "shrink/archive/read.h"
#include "shrink/job/memory_budget.h"
#include "shrink/job/picture_runner.h"
#include "shrink/job/pool.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"

namespace travik {

namespace {

// The pictures the job will find, from the archive's member names, so that the whole run's
// progress is known from its start; the job's own "total" replaces it. 0 for a damaged archive.
std::size_t listed_pictures(const fs::path& workbook) {
    constexpr std::string_view MEDIA = "xl/media/";
    try {
        const ZipReader archive(workbook);
        std::size_t count = 0;
        for (const std::string& name : archive.member_names()) {
            const std::string_view rest = std::string_view(name).substr(
                name.starts_with(MEDIA) ? MEDIA.size() : name.size());
            const std::string extension = lower_extension(path_from_utf8(rest));
            count += !rest.empty() && rest.find('/') == std::string_view::npos &&
                             std::find(SUPPORTED_IMAGES.begin(), SUPPORTED_IMAGES.end(),
                                       extension) != SUPPORTED_IMAGES.end()
                         ? 1
                         : 0;
        }
        return count;
    } catch (const std::exception&) {
        return 0;
    }
}

// One book as the worker that runs it and the relaying thread share it.
struct BookSlot {
    enum Stage : int { waiting, running, finished };
    std::atomic<int> stage{waiting};
    JobQueue queue;  // taken by the relaying thread only
    // Under the runner's mutex: the job's last message, once the relaying thread has seen it.
    bool ended = false;
    JobEnd end;
    BookResult result;  // written before stage becomes finished
    // Relaying thread only.
    bool started_sent = false;
    bool finished_sent = false;
};

// The highest folder made for an output, so that it goes again when nothing lands in it.
class MadeFolders {
  public:
    explicit MadeFolders(const fs::path& output) : folder_(output.parent_path()) {
        std::error_code ec;
        for (fs::path f = folder_; !f.empty() && !fs::exists(f, ec); f = f.parent_path()) {
            highest_ = f;
            if (f == f.parent_path()) {
                break;
            }
        }
        if (!highest_.empty()) {
            fs::create_directories(folder_, ec);
        }
    }

    // Only empty folders go (fs::remove refuses others), from the deepest up.
    void remove_empty() const {
        std::error_code ec;
        if (highest_.empty()) {
            return;
        }
        for (fs::path f = folder_; fs::remove(f, ec) && f != highest_; f = f.parent_path()) {
        }
    }

  private:
    fs::path folder_;
    fs::path highest_;
};

class BookRunner {
  public:
    BookRunner(const std::vector<PlannedBook>& books, const BookRunSettings& settings,
               BookQueue& events)
        : books_(books), settings_(settings), events_(events), options_(settings.options) {
        for (std::size_t i = 0; i < books.size(); ++i) {
            slots_.push_back(std::make_unique<BookSlot>());
        }
    }

    void run() {
        for (std::size_t i = 0; i < books_.size(); ++i) {
            events_.put({i, {"total", "", 0, listed_pictures(books_[i].input)}, {}});
        }
        try {
            pool_ = start_job_pool(job_threads(options_));
            budget_.emplace(options_.memory_budget != 0
                                ? options_.memory_budget
                                : std::max<std::uint64_t>(physical_memory() / 4, 1));
            options_.pool = pool_.get();
            options_.budget = &*budget_;
            start_workers();
        } catch (const std::system_error& failure) {
            start_failure_ = std::string("could not start the jobs: ") + failure.what();
        }
        relay();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        finish_unstarted();
        events_.put({0, {"end", "", 0, 0}, {}});
    }

  private:
    bool stopping() const { return options_.cancel != nullptr && options_.cancel->load(); }

    void start_workers() {
        const unsigned wanted = books_side_by_side(books_.size());
        workers_left_ = wanted;
        for (unsigned w = 0; w < wanted; ++w) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // The books go to the workers that did start; with none, they all fail.
                workers_left_.fetch_sub(wanted - w);
                if (w == 0) {
                    throw;
                }
                break;
            }
        }
    }

    void work() {
        for (;;) {
            if (stopping()) {
                break;
            }
            const std::size_t i = next_.fetch_add(1);
            if (i >= books_.size()) {
                break;
            }
            run_one(books_[i], *slots_[i]);
        }
        // libvips keeps per-thread buffers; this worker is about to end.
        vips_thread_shutdown();
        std::lock_guard lock(mutex_);
        workers_left_.fetch_sub(1);
        returned_.notify_all();
    }

    void run_one(const PlannedBook& book, BookSlot& slot) {
        std::error_code ec;
        const std::uint64_t before = fs::file_size(book.input, ec);
        const MadeFolders folders(book.output);
        // What the original is as it is read, so that a save made meanwhile is never replaced.
        FileStamp stamp;
        if (settings_.replace) {
            try {
                stamp = file_stamp(real_file(book.input));
            } catch (const FileError&) {
                // Unreadable: the job fails on it with the system's own text.
            }
        }
        slot.stage.store(BookSlot::running);
        const JobArgs args{book.input, book.output, settings_.max_width, settings_.max_height,
                           settings_.ppi};
        if (settings_.run_job) {
            settings_.run_job(args, slot.queue, settings_.places, options_);
        } else {
            process_excel(args, slot.queue, settings_.places, options_);
        }
        JobEnd end;
        {
            std::unique_lock lock(mutex_);
            returned_.notify_all();
            ended_.wait(lock, [&] { return slot.ended; });
            end = slot.end;
        }
        slot.result = place_result(book, settings_.replace, stamp, before, end, stopping());
        if (slot.result.outcome == BookOutcome::failed ||
            slot.result.outcome == BookOutcome::stopped) {
            folders.remove_empty();
        }
        slot.stage.store(BookSlot::finished);
        std::lock_guard lock(mutex_);
        returned_.notify_all();
    }

    // Passes each book's messages on, and its end to the worker waiting for it, until every
    // worker has returned.
    void relay() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                returned_.wait_for(lock, std::chrono::milliseconds(10));
            }
            const bool workers_gone = workers_left_.load() == 0;
            for (std::size_t i = 0; i < books_.size(); ++i) {
                relay_book(i, *slots_[i]);
            }
            if (workers_gone) {
                return;
            }
        }
    }

    void relay_book(std::size_t index, BookSlot& slot) {
        const int stage = slot.stage.load();
        if (stage == BookSlot::waiting || slot.finished_sent) {
            return;
        }
        if (!slot.started_sent) {
            events_.put({index, {"started", "", 0, 0}, {}});
            slot.started_sent = true;
        }
        while (std::optional<JobMessage> m = slot.queue.try_take()) {
            if (m->kind == "done" || m->kind == "error") {
                std::lock_guard lock(mutex_);
                slot.ended = true;
                slot.end = {m->kind == "done", m->kind == "error" ? m->text : std::string()};
                ended_.notify_all();
            } else {
                events_.put({index, std::move(*m), {}});
            }
        }
        if (stage == BookSlot::finished) {
            events_.put({index, {"finished", "", 0, 0}, slot.result});
            slot.finished_sent = true;
        }
    }

    // Books that no worker took: stopped, or failed when no worker could start.
    void finish_unstarted() {
        for (std::size_t i = 0; i < books_.size(); ++i) {
            BookSlot& slot = *slots_[i];
            if (slot.finished_sent) {
                continue;
            }
            std::error_code ec;
            BookResult result;
            result.before = fs::file_size(books_[i].input, ec);
            result.after = result.before;
            result.outcome = start_failure_.empty() ? BookOutcome::stopped : BookOutcome::failed;
            result.reason = start_failure_;
            events_.put({i, {"finished", "", 0, 0}, result});
        }
    }

    const std::vector<PlannedBook>& books_;
    const BookRunSettings& settings_;
    BookQueue& events_;
    JobOptions options_;
    std::vector<std::unique_ptr<BookSlot>> slots_;
    std::unique_ptr<WorkerPool> pool_;
    std::optional<MemoryBudget> budget_;
    std::mutex mutex_;
    std::condition_variable ended_;     // relaying thread -> workers
    std::condition_variable returned_;  // workers -> relaying thread
    std::atomic<std::size_t> next_{0};
    std::atomic<unsigned> workers_left_{0};
    std::vector<std::thread> workers_;
    std::string start_failure_;
};

}  // namespace

unsigned books_side_by_side(std::size_t books) {
    return static_cast<unsigned>(std::clamp<std::size_t>(books, 1, available_cores()));
}

void run_books(const std::vector<PlannedBook>& books, const BookRunSettings& settings,
               BookQueue& events) {
    BookRunner runner(books, settings, events);
    runner.run();
}

}  // namespace travik

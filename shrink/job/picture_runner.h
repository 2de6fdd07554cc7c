// The pictures of one job, downsized side by side and handed back in list order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shrink/job/memory_budget.h"
#include "shrink/job/pool.h"
#include "shrink/picture/image.h"

namespace travik {

namespace fs = std::filesystem;

// Bytes a decoded picture is reckoned to take per pixel: four 8-bit bands.
inline constexpr std::uint64_t DECODED_BYTES_PER_PIXEL = 4;

// How many pictures at the end of a job's list write a PNG of LAST_STRIPED_PNG_MIN_PIXELS and
// more in strips: about as many as run side by side on a desktop's cores when the list runs out.
inline constexpr std::size_t STRIPED_LAST_PICTURES = 12;

// The bytes that decoding the picture at path is reckoned to take, from its header; the file's
// own size when the header tells nothing (such a picture fails at once).
std::uint64_t decoded_size_estimate(const fs::path& path);

// Whether the file name's extension, lower-cased, is one of SUPPORTED_IMAGES.
bool is_supported_picture(const fs::path& name);

// The regular files directly in the media folder whose extension is one of SUPPORTED_IMAGES, in
// natural order. With skip_temporaries, the temporaries of pictures being worked on are passed
// over (for a workbook none of whose members has such a name).
std::vector<fs::path> list_pictures(const fs::path& media, bool skip_temporaries = false);

// Where each picture is worked on: in place, or moved aside into a folder of the job's when a
// member already has the picture's temporary name (so that member stays as it is). Only the
// job's temporaries and that folder are left out of the output.
class PictureWorkPlaces {
  public:
    PictureWorkPlaces(const fs::path& work, const std::vector<fs::path>& pictures);
    // Every picture in place, for a caller that knows no member has a picture's temporary name
    // (and whose pictures may already be writing theirs).
    struct InPlace {};
    PictureWorkPlaces(InPlace, const std::vector<fs::path>& pictures);
    PictureWorkPlaces(const PictureWorkPlaces&) = delete;
    PictureWorkPlaces& operator=(const PictureWorkPlaces&) = delete;

    // Where each picture is worked on, in the order given.
    const std::vector<fs::path>& work_paths() const { return work_paths_; }
    // Puts the pictures worked on elsewhere back in their places.
    void put_back();
    // The job's own files among the workbook's, to leave out of the output.
    const std::vector<fs::path>& leave_out() const { return leave_out_; }

  private:
    std::vector<std::pair<fs::path, fs::path>> moved_;  // where each picture was, and is
    std::vector<fs::path> work_paths_;
    std::vector<fs::path> leave_out_;
};

// libvips' own workers per picture while pictures run side by side, so that together they
// ask for about one thread per core; put back as it was when the job ends.
class LibraryConcurrency {
  public:
    explicit LibraryConcurrency(int workers);
    ~LibraryConcurrency();
    LibraryConcurrency(const LibraryConcurrency&) = delete;
    LibraryConcurrency& operator=(const LibraryConcurrency&) = delete;

  private:
    int previous_;
};

// Workers for jobs to share (JobOptions::pool); each frees the image library's per-thread
// buffers when it ends.
std::unique_ptr<WorkerPool> start_job_pool(unsigned threads);

// The workers and the memory that one job's pictures and packing run on: the shared ones when
// given, else its own, as many workers as wanted (fewer under a memory limit, none for one) and
// a budget of what the process may use.
class JobWorkers {
  public:
    JobWorkers(unsigned wanted, std::size_t pictures, WorkerPool* shared_pool,
               MemoryBudget* shared_budget, std::uint64_t memory_budget);
    JobWorkers(const JobWorkers&) = delete;
    JobWorkers& operator=(const JobWorkers&) = delete;

    // Nothing when the job works alone on its own thread.
    WorkerPool* pool() const { return pool_; }
    // The shared budget, or the job's own: what the process may use, measured before the
    // job's own workers started, which is also its ceiling.
    MemoryBudget& budget() { return budget_ != nullptr ? *budget_ : own_budget_; }

  private:
    std::optional<LibraryConcurrency> concurrency_;
    std::unique_ptr<WorkerPool> own_pool_;
    WorkerPool* pool_ = nullptr;
    std::uint64_t usable_ = 0;
    MemoryBudget own_budget_;
    MemoryBudget* budget_;
};

// What every picture of a job is downsized to.
struct PictureSettings {
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
    // A picture whose decoded size is reckoned above this fails at once, with a message that
    // says so, instead of running the process out of memory.
    std::uint64_t memory_ceiling = UINT64_MAX;
    ImageOptions image_options;
    // Each picture's own limit, in list order (the shown-size mode); empty: the box for all.
    std::vector<PictureLimit> limits;
};

struct PictureOutcome {
    ImageResult result;
    std::chrono::nanoseconds elapsed{0};  // the picture's own work
};

// Starts the pictures in list order while workers are free and their decoded sizes fit the
// budget, so that they end roughly in the order in which they are reported and progress moves
// steadily. Only near the end of the list may the largest of the next few pictures go first,
// once it would otherwise still run alone after all the others had ended. Without a pool (or with one worker)
// each picture runs when it is taken.
class PictureRunner {
  public:
    // Every picture may start at once.
    PictureRunner(std::vector<fs::path> pictures, PictureSettings settings, WorkerPool* pool,
                  MemoryBudget& budget);
    // No picture starts before it is said to be ready: its file is still being written.
    struct Pending {};
    PictureRunner(Pending, std::vector<fs::path> pictures, PictureSettings settings,
                  WorkerPool* pool, MemoryBudget& budget);
    // Pictures not yet started never start; running ones end first.
    ~PictureRunner();
    PictureRunner(const PictureRunner&) = delete;
    PictureRunner& operator=(const PictureRunner&) = delete;

    // Picture index's file is complete: it may start, after the ready ones before it.
    void ready(std::size_t index);
    // Starts what workers and budget allow now; for a caller busy with other work between takes.
    void poll() { start_more(); }
    // One more picture, ready; returns its index.
    std::size_t add(fs::path picture);
    std::size_t size() const { return slots_.size(); }
    const fs::path& path(std::size_t index) const { return slots_[index].path; }

    // Waits for picture index (ready from now on if it was not). Throws the failures that are not the
    // picture's own, and JobInterrupted once cancel is true.
    PictureOutcome take(std::size_t index, const std::atomic<bool>* cancel);

  private:
    struct Slot {
        fs::path path;
        bool ready = false;
        std::uint64_t cost = 0;
        std::optional<std::size_t> task;
        std::optional<PictureOutcome> outcome;
    };
    void start_more();
    void start(Slot& slot, std::size_t index);
    // The largest picture not started, when it must start now not to end alone.
    std::optional<std::size_t> lone_tail() const;
    PictureLimit limit_of(std::size_t index) const;
    // The settings of picture index: the last ones of the list share out more of their work.
    ImageOptions options_of(std::size_t index) const;

    // A deque: a running task writes into its slot while more are added.
    std::deque<Slot> slots_;
    PictureSettings settings_;
    MemoryBudget& budget_;
    std::size_t next_ = 0;     // no picture before it is still to start
    std::size_t started_ = 0;  // pictures started so far
    std::size_t unready_ = 0;  // pictures whose files are not out yet
    // Last, so that it goes first: no task outlives the slots it writes into.
    TaskGroup group_;
};

}  // namespace travik

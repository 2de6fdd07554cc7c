// The input read once and the pictures started from it: the archive is tested and extracted in
// one pass, and in the box mode with several workers each picture starts as soon as its file is
// out, while the rest of the archive is still being read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shrink/archive/read.h"
#include "shrink/job/job.h"
#include "shrink/job/job_state.h"
#include "shrink/job/kept_parts.h"
#include "shrink/job/picture_runner.h"

namespace travik {

namespace fs = std::filesystem;

// The members of the input: their names in its order, and the bytes of each name by the name
// of its extracted file.
struct InputMembers {
    std::vector<std::string> order;
    StoredNames names;
    // In the shown-size mode: the parts as they were placed, those the scan reads in memory.
    std::unique_ptr<KeptParts> kept;
};

// The settings of the box mode: every picture fits the largest width and height.
PictureSettings box_settings(const JobArgs& args, const JobOptions& options,
                             std::uint64_t memory_ceiling);

// One job's pictures and the workers they run on, from the input's plan to the last take.
class PictureStage {
  public:
    PictureStage(const JobArgs& args, const JobOptions& options);
    PictureStage(const PictureStage&) = delete;
    PictureStage& operator=(const PictureStage&) = delete;

    // The input's members, before any is written: the pictures the media folder will hold may
    // start as they come out.
    void planned(const fs::path& work, const fs::path& root,
                 const std::vector<PlacedMember>& members);
    // The member at that position of the plan is out and has passed the test.
    void extracted(std::size_t position);

    // The job's own list of pictures, known once the whole input has passed the test: the places
    // they are worked on and the workers (started now if they did not yet).
    void begin(const fs::path& work, const std::vector<fs::path>& pictures);
    // The pictures not started yet start with these settings (each picture's limit in the
    // shown-size mode).
    void run(PictureSettings settings);
    // Picture index of the list given to begin.
    PictureOutcome take(std::size_t index, const std::atomic<bool>* cancel);

    WorkerPool* pool() const { return workers_ ? workers_->pool() : nullptr; }
    MemoryBudget& budget() { return workers_->budget(); }
    PictureWorkPlaces& places() { return *places_; }
    // Whether pictures started while the input was read.
    bool started_early() const { return early_; }
    // When the pictures could first start: the plan's time when they started early.
    std::chrono::steady_clock::time_point opened() const { return opened_; }

  private:
    const JobArgs& args_;
    const JobOptions& options_;
    // In this order, so that the tasks go before the workers.
    std::optional<JobWorkers> workers_;
    std::optional<PictureWorkPlaces> places_;
    std::vector<std::optional<std::size_t>> picture_at_;  // by plan position
    std::optional<PictureRunner> runner_;
    std::vector<std::size_t> order_;  // the runner's picture for each of the list
    bool early_ = false;
    std::chrono::steady_clock::time_point opened_{};
};

// Opens the input, tests and extracts it into work, telling pictures as members come out; the
// archive is closed when it returns. A damaged member fails with "Input archive test failed: ".
InputMembers test_and_extract(const JobArgs& args, const fs::path& work,
                              const std::atomic<bool>* cancel, JobState& state,
                              PictureStage& pictures);

}  // namespace travik

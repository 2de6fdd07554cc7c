#include "shrink/job/picture_runner.h"

#include <vips/vips.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "shrink/errors.h"
#include "shrink/job/natural_order.h"
#include "shrink/job/temp_folder.h"
#include "shrink/picture/picture_header.h"
#include "shrink/picture/png_strips.h"
#include "shrink/platform.h"

namespace travik {

namespace {

// How often a wait looks at the cancel flag and at memory that other jobs gave back.
constexpr std::chrono::milliseconds POLL{20};

// Budget taken for one running picture, given back when its task ends or is dropped.
class Lease {
  public:
    Lease(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ~Lease() { budget_.give_back(bytes_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

  private:
    MemoryBudget& budget_;
    std::uint64_t bytes_;
};

std::string megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

ImageResult too_large(const fs::path& path, std::uint64_t cost, std::uint64_t ceiling) {
    ImageResult out;
    out.status = "failed";
    out.name = path_to_utf8(path.filename());
    out.error = "Not enough memory for this picture: decoding it takes about " + megabytes(cost) +
                ", and this process may use " + megabytes(ceiling);
    return out;
}

}  // namespace

bool is_supported_picture(const fs::path& name) {
    const std::string ext = lower_extension(name);
    return std::find(SUPPORTED_IMAGES.begin(), SUPPORTED_IMAGES.end(), ext) !=
           SUPPORTED_IMAGES.end();
}

std::uint64_t decoded_size_estimate(const fs::path& path) {
    if (const std::optional<PixelSize> size = read_picture_dimensions(path)) {
        const auto pixels =
            static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height);
        // A picture beyond the decoder's limit is refused before any pixel is decoded.
        if (pixels <= static_cast<std::uint64_t>(MAX_DECODED_PIXELS)) {
            return pixels * DECODED_BYTES_PER_PIXEL;
        }
    }
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(path, ec);
    return ec ? 0 : bytes;
}

PictureRunner::PictureRunner(std::vector<fs::path> pictures, PictureSettings settings,
                             WorkerPool* pool, MemoryBudget& budget)
    : PictureRunner(Pending{}, std::move(pictures), std::move(settings), pool, budget) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        ready(i);
    }
}

PictureRunner::PictureRunner(Pending, std::vector<fs::path> pictures, PictureSettings settings,
                             WorkerPool* pool, MemoryBudget& budget)
    : settings_(std::move(settings)), budget_(budget), group_(pool) {
    // A large PNG's strips are deflated on the job's workers too, as they come free.
    settings_.image_options.pool = pool;
    for (fs::path& picture : pictures) {
        slots_.emplace_back().path = std::move(picture);
    }
    unready_ = slots_.size();
}

PictureRunner::~PictureRunner() {
    group_.cancel();
}

void PictureRunner::ready(std::size_t index) {
    Slot& slot = slots_[index];
    if (!slot.ready) {
        slot.cost = decoded_size_estimate(slot.path);
        slot.ready = true;
        --unready_;
    }
}

std::size_t PictureRunner::add(fs::path picture) {
    slots_.emplace_back().path = std::move(picture);
    ++unready_;
    ready(slots_.size() - 1);
    return slots_.size() - 1;
}

void PictureRunner::start_more() {
    // A picture whose file is not out yet is passed over, not waited for; one that does not fit
    // the budget is waited for, so that it is not passed over for ever.
    while (started_ - group_.ended() < group_.width()) {
        std::size_t pick = next_;
        while (pick < slots_.size() && (slots_[pick].task || !slots_[pick].ready)) {
            ++pick;
        }
        if (pick == slots_.size()) {
            break;
        }
        pick = lone_tail().value_or(pick);
        if (!budget_.try_take(slots_[pick].cost)) {
            break;
        }
        start(slots_[pick], pick);
    }
    while (next_ < slots_.size() && slots_[next_].task) {
        ++next_;
    }
}

std::optional<std::size_t> PictureRunner::lone_tail() const {
    // Only once every picture is known, and when the budget lets the largest run beside as
    // many others as there are workers: otherwise the pictures run one by one anyway.
    const unsigned width = group_.width();
    if (width <= 1 || unready_ != 0) {
        return std::nullopt;
    }
    // The largest is sought among the next half as many pictures as there are workers: one
    // that far ahead is reported soon anyway, so the pictures it passes wait little longer and
    // progress keeps moving (with two workers nothing is ever passed).
    const std::size_t window = std::max(width / 2, 1U);
    std::optional<std::size_t> largest;
    std::uint64_t all = 0;
    std::size_t seen = 0;
    for (std::size_t i = next_; i < slots_.size(); ++i) {
        if (slots_[i].task) {
            continue;
        }
        all += slots_[i].cost;
        if (seen++ < window && (!largest || slots_[i].cost > slots_[*largest].cost)) {
            largest = i;
        }
    }
    if (!largest) {
        return std::nullopt;
    }
    const std::uint64_t cost = slots_[*largest].cost;
    const bool fits_beside = cost <= budget_.bytes() / width;
    // Started after all the others, it would still run when they had all ended.
    const bool would_end_alone = (all - cost) / width < cost;
    return fits_beside && would_end_alone ? largest : std::nullopt;
}

void PictureRunner::start(Slot& slot, std::size_t index) {
    auto lease = std::make_shared<Lease>(budget_, slot.cost);
    // Worked out here: the list may grow on this thread while the task runs.
    const ImageOptions options = options_of(index);
    slot.task = group_.submit([this, &slot, index, lease, options] {
        const auto started = std::chrono::steady_clock::now();
        ImageResult result = slot.cost > settings_.memory_ceiling
                                 ? too_large(slot.path, slot.cost, settings_.memory_ceiling)
                                 : resize_one_image(slot.path, limit_of(index), options);
        slot.outcome =
            PictureOutcome{std::move(result), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now() - started)};
    });
    ++started_;
}

ImageOptions PictureRunner::options_of(std::size_t index) const {
    ImageOptions out = settings_.image_options;
    // The last pictures of the list are the ones still running while the workers come free: a
    // large PNG among them shares its deflate with them. Counted in the list, not in workers,
    // so that the files are the same on every machine.
    if (index + STRIPED_LAST_PICTURES >= slots_.size()) {
        out.strip_min_pixels = LAST_STRIPED_PNG_MIN_PIXELS;
    }
    return out;
}

PictureLimit PictureRunner::limit_of(std::size_t index) const {
    if (index < settings_.limits.size()) {
        return settings_.limits[index];
    }
    return {settings_.max_width, settings_.max_height, std::nullopt};
}

PictureOutcome PictureRunner::take(std::size_t index, const std::atomic<bool>* cancel) {
    ready(index);
    Slot& slot = slots_[index];
    while (true) {
        throw_if_cancelled(cancel);
        const std::size_t seen = group_.ended();
        start_more();
        if (!slot.task) {
            // Nothing of this job runs, yet the budget is full: other jobs hold it.
            std::this_thread::sleep_for(POLL);
            continue;
        }
        if (group_.is_inline() || group_.done(*slot.task)) {
            group_.wait(*slot.task);
            break;
        }
        // Whichever picture ends first, its worker gets the next one at once.
        group_.wait_for_change(seen, POLL);
    }
    start_more();
    PictureOutcome out = std::move(*slot.outcome);
    slot.outcome.reset();
    return out;
}

std::vector<fs::path> list_pictures(const fs::path& media, bool skip_temporaries) {
    std::vector<std::pair<NaturalKey, fs::path>> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(media)) {
        // Before its status is asked: such a file may be renamed over its picture meanwhile.
        if (skip_temporaries && is_resize_temporary(entry.path())) {
            continue;
        }
        // symlink_status: a link is never a picture, whatever it points to.
        if (!fs::is_regular_file(entry.symlink_status())) {
            continue;
        }
        const fs::path name = entry.path().filename();
        if (is_supported_picture(name)) {
            found.emplace_back(natural_sort_key(path_to_utf8(name)), entry.path());
        }
    }
    return in_natural_order(std::move(found));
}

PictureWorkPlaces::PictureWorkPlaces(const fs::path& work, const std::vector<fs::path>& pictures) {
    fs::path aside_folder;
    for (const fs::path& picture : pictures) {
        const fs::path temporary = resize_temporary_path(picture);
        if (!fs::exists(fs::symlink_status(temporary))) {
            // Nothing of the workbook's has that name: whatever appears there is the job's.
            leave_out_.push_back(temporary);
            work_paths_.push_back(picture);
            continue;
        }
        if (aside_folder.empty()) {
            for (int i = 0; aside_folder.empty() || fs::exists(fs::symlink_status(aside_folder));
                 ++i) {
                aside_folder =
                    work / path_from_utf8(std::string(TEMP_PREFIX) + "own" + std::to_string(i));
            }
            fs::create_directory(aside_folder);
            leave_out_.push_back(aside_folder);
        }
        const fs::path aside = aside_folder / picture.filename();
        fs::rename(picture, aside);
        moved_.emplace_back(picture, aside);
        work_paths_.push_back(aside);
    }
}

PictureWorkPlaces::PictureWorkPlaces(InPlace, const std::vector<fs::path>& pictures)
    : work_paths_(pictures) {
    for (const fs::path& picture : pictures) {
        leave_out_.push_back(resize_temporary_path(picture));
    }
}

void PictureWorkPlaces::put_back() {
    for (const auto& [picture, aside] : moved_) {
        fs::rename(aside, picture);
    }
    moved_.clear();
}

LibraryConcurrency::LibraryConcurrency(int workers) : previous_(vips_concurrency_get()) {
    vips_concurrency_set(workers);
}

LibraryConcurrency::~LibraryConcurrency() {
    vips_concurrency_set(previous_);
}

std::unique_ptr<WorkerPool> start_job_pool(unsigned threads) {
    return std::make_unique<WorkerPool>(threads, [] { vips_thread_shutdown(); });
}

namespace {

unsigned own_threads(unsigned wanted, WorkerPool* shared_pool) {
    return shared_pool != nullptr ? shared_pool->size() : workers_within_limits(wanted, 0);
}

}  // namespace

JobWorkers::JobWorkers(unsigned wanted, std::size_t pictures, WorkerPool* shared_pool,
                       MemoryBudget* shared_budget, std::uint64_t memory_budget)
    : usable_(usable_memory(shared_pool != nullptr ? 0 : own_threads(wanted, shared_pool))),
      own_budget_(memory_budget != 0 ? memory_budget : usable_, usable_),
      budget_(shared_budget) {
    const unsigned threads = own_threads(wanted, shared_pool);
    const bool limited = memory_is_limited();
    if ((shared_pool == nullptr && threads > 1) || limited) {
        // libvips' own threads per picture, so that together they ask for about one thread per
        // core; under a memory limit every thread counts, even with one worker.
        concurrency_.emplace(static_cast<int>(std::clamp<std::size_t>(
            available_cores() / std::max<std::size_t>(std::min<std::size_t>(threads, pictures), 1),
            1, limited ? 2 : 4)));
    }
    if (shared_pool == nullptr && threads > 1) {
        own_pool_ = start_job_pool(threads);
    }
    pool_ = shared_pool != nullptr ? shared_pool : own_pool_.get();
}

}  // namespace travik

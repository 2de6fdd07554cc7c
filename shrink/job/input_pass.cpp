#include "shrink/job/input_pass.h"

#include <algorithm>
#include <map>
#include <utility>

#include "shrink/errors.h"
#include "shrink/job/natural_order.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "shrink/printable.h"

namespace travik {

namespace {

// A member named like a picture's temporary file makes the job move that picture aside once
// everything is out (PictureWorkPlaces); such a workbook waits for the whole extraction.
bool holds_temporary_name(const std::vector<PlacedMember>& members) {
    return std::any_of(members.begin(), members.end(), [](const PlacedMember& member) {
        std::string name = member.name;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        return name.find(RESIZE_TMP_MARK) != std::string::npos;
    });
}

}  // namespace

PictureSettings box_settings(const JobArgs& args, const JobOptions& options,
                             std::uint64_t memory_ceiling) {
    return PictureSettings{
        args.max_width, args.max_height, memory_ceiling,
        ImageOptions{options.png_palette_quality, options.cancel, options.lossy_quality}, {}};
}

PictureStage::PictureStage(const JobArgs& args, const JobOptions& options)
    : args_(args), options_(options) {}

void PictureStage::planned(const fs::path& work, const fs::path& root,
                           const std::vector<PlacedMember>& members) {
    // The shown-size mode needs the drawings before any limit is known.
    if (args_.ppi != 0 || holds_temporary_name(members)) {
        return;
    }
    // The files the listing of the media folder will find: regular files directly inside it,
    // under the names they are created with.
    const fs::path media = root / "xl" / "media";
    std::vector<std::pair<NaturalKey, fs::path>> keyed;
    std::map<fs::path, std::size_t> position_of;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const PlacedMember& member = members[i];
        if (member.directory || member.target.parent_path() != media ||
            !is_supported_picture(member.target.filename())) {
            continue;
        }
        const fs::path picture = work / "xl" / "media" / member.target.filename();
        keyed.emplace_back(natural_sort_key(path_to_utf8(picture.filename())), picture);
        position_of.emplace(picture, i);
    }
    if (keyed.empty()) {
        return;
    }
    std::vector<fs::path> pictures = in_natural_order(std::move(keyed));
    workers_.emplace(job_threads(options_), pictures.size(), options_.pool, options_.budget,
                     options_.memory_budget);
    if (pool() == nullptr || pool()->size() <= 1) {
        // One after another anyway: nothing to gain, and the workers are made for the real list.
        workers_.reset();
        return;
    }
    picture_at_.assign(members.size(), std::nullopt);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        picture_at_[position_of.at(pictures[i])] = i;
    }
    runner_.emplace(PictureRunner::Pending{}, std::move(pictures),
                    box_settings(args_, options_, budget().ceiling()), pool(), budget());
    early_ = true;
    opened_ = std::chrono::steady_clock::now();
}

void PictureStage::extracted(std::size_t position) {
    if (!early_) {
        return;
    }
    if (const std::optional<std::size_t> picture = picture_at_[position]) {
        runner_->ready(*picture);
    }
    runner_->poll();
}

void PictureStage::begin(const fs::path& work, const std::vector<fs::path>& pictures) {
    if (!early_) {
        places_.emplace(work, pictures);
        if (!workers_) {
            workers_.emplace(job_threads(options_), pictures.size(), options_.pool,
                             options_.budget, options_.memory_budget);
        }
        return;
    }
    // Nothing of the workbook's has a temporary name (see planned), so every picture stays put.
    places_.emplace(PictureWorkPlaces::InPlace{}, pictures);
    std::map<fs::path, std::size_t> started;
    for (std::size_t i = 0; i < runner_->size(); ++i) {
        started.emplace(runner_->path(i), i);
    }
    order_.clear();
    for (const fs::path& picture : pictures) {
        const auto found = started.find(picture);
        order_.push_back(found != started.end() ? found->second : runner_->add(picture));
    }
}

void PictureStage::run(PictureSettings settings) {
    if (early_) {
        return;
    }
    runner_.emplace(places_->work_paths(), std::move(settings), pool(), budget());
    order_.resize(runner_->size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
        order_[i] = i;
    }
}

PictureOutcome PictureStage::take(std::size_t index, const std::atomic<bool>* cancel) {
    return runner_->take(order_[index], cancel);
}

InputMembers test_and_extract(const JobArgs& args, const fs::path& work,
                              const std::atomic<bool>* cancel, JobState& state,
                              PictureStage& pictures) {
    const std::string input_text = path_to_utf8(args.input);
    state = {"open input archive", input_text};
    const ZipReader archive(args.input);
    state = {"extract input archive", input_text};
    // The scan of the shown sizes reads its parts from here instead of the disk.
    std::unique_ptr<KeptParts> kept = args.ppi != 0 ? std::make_unique<KeptParts>() : nullptr;
    ExtractionWatch watch;
    watch.planned = [&](const fs::path& root, const std::vector<PlacedMember>& members) {
        throw_if_cancelled(cancel);
        if (kept) {
            kept->planned(members);
        }
        pictures.planned(work, root, members);
    };
    watch.extracted = [&](std::size_t position) {
        throw_if_cancelled(cancel);
        if (kept) {
            kept->extracted(position);
        }
        pictures.extracted(position);
    };
    if (kept) {
        watch.keep = [&](std::size_t position) { return kept->keep(position); };
    }
    TestedExtraction extracted = test_and_extract_excel(archive, work, watch);
    if (const std::optional<MemberFailure>& bad = extracted.damaged) {
        state = {"test input archive", bad->name, bad->reason};  // the library's own reason
        throw JobError("Input archive test failed: " + printable(bad->name));
    }
    return {archive.member_names(), std::move(extracted.names), std::move(kept)};
}

}  // namespace travik

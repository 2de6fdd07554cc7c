#include "shrink/target/target.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <deque>
#include <vector>

#include "shrink/archive/output_claim.h"
#include "shrink/errors.h"
#include "shrink/job/failure_log.h"
#include "shrink/job/human_size.h"
#include "shrink/job/temp_folder.h"
#include "shrink/platform.h"
#include "shrink/printable.h"
#include "shrink/replace.h"
#include "shrink/target/members.h"
#include "shrink/target/passes.h"
#include "shrink/target/trials.h"
#include "texts/texts.h"

namespace travik {

namespace {

// Deflate at level 9 often packs the fixed members a little tighter than the input had them;
// before any pass, fail only when they are over the target even so.
constexpr double FIXED_ESTIMATE_SHARE = 0.95;
// What a pass (and a trial round) aims at, as a share of the target: the middle of the band.
constexpr double AIM_SHARE = 0.965;
// A factor whose trials put the output between these shares of the target is taken as it is:
// the trials made the very sizes a pass makes, so that only a few per cent (the decoder's and
// Deflate's ways, pictures without a trial) are left to chance.
constexpr double TRIED_SHARE = 0.99;
constexpr double TRIED_LEAST_SHARE = 0.94;
// Trial rounds before the first scaling pass: at the factor the model gives, then around the one
// it gives with those points in, unless the first already lands in the band. Around it, because
// the bytes of a screenshot jump with its size (its rows of text meet the pixel grid or not):
// the second round tries its lossless pictures a little on each side of the model's factor too.
// A JPEG's bytes follow a smooth curve, which the model's factor alone pins down.
constexpr unsigned TRIAL_ROUNDS = 2;
constexpr double TRIAL_SPREAD[] = {1.03, 1.015, 1.0, 0.985, 0.97};
// The one pass that may follow when the last scaling pass overshot.
constexpr double SAFETY_AIM_SHARE = 0.85;

class TargetNotMet : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A pass's own failure, already reported in its messages.
struct PassFailed {
    JobMessage error;
};

struct Run {
    const JobArgs& args;
    std::uint64_t target;
    const JobPlaces& places;
    const JobOptions& options;
    const TargetOptions& target_options;
    unsigned& made;  // full passes, for the result whatever the outcome
    std::vector<MemberSize> input_members;
    fs::path folder;
    std::deque<Pass> passes;
    std::vector<double> tried;  // the factors of the trial rounds

    // Whether trials put the output at bytes well inside the band.
    bool tried_in_band(double bytes) const {
        const auto t = static_cast<double>(target);
        return bytes >= TRIED_LEAST_SHARE * t && bytes <= TRIED_SHARE * t;
    }
    bool passed_at(double factor) const {
        return std::any_of(passes.begin(), passes.end(), [&](const Pass& p) {
            return std::abs(p.sample.factor - factor) < 1e-6;
        });
    }

    const Pass& pass(double factor, unsigned quality) {
        throw_if_cancelled(options.cancel);
        const double predicted = passes.empty() ? 0.0 : model().predicted(factor);
        passes.push_back(run_pass(args, factor, quality, folder,
                                  static_cast<unsigned>(passes.size() + 1), input_members, places,
                                  options));
        ++made;
        if (!passes.back().ok) {
            throw PassFailed{passes.back().messages.back()};
        }
        if (target_options.on_pass) {
            target_options.on_pass(factor, quality, passes.back().sample.size, predicted);
        }
        return passes.back();
    }
    bool fits(const Pass& p) const { return p.sample.size <= target; }
    SizeModel model() const {
        std::vector<PassSample> samples;
        for (const Pass& p : passes) {
            samples.push_back(p.sample);
        }
        return SizeModel({args.max_width, args.max_height, args.ppi}, std::move(samples));
    }
};

// The members no sizing changes in a pass's output: all but the pictures that did not fail.
void check_fixed_part(const Run& run, const Pass& first) {
    std::vector<MemberSize> fixed_members = member_sizes(first.args.output);
    std::uint64_t fixed = first.sample.fixed;
    for (const PictureSample& picture : first.sample.pictures) {
        const std::string member = "xl/media/" + picture.name;
        if (picture.shrinks) {
            std::erase_if(fixed_members, [&](const MemberSize& m) { return m.name == member; });
        } else {
            fixed += picture.bytes;
        }
    }
    if (fixed > run.target) {
        throw TargetNotMet(fixed_part_failure(std::move(fixed_members), fixed, run.target));
    }
}

// The factor of the next scaling pass in [low, high]: the largest trial round's that the trials
// put in the band, else the model's for the middle of the band (low when even low is over).
double next_factor(const Run& run, const SizeModel& model, double low, double high) {
    double tried = 0.0;
    for (const double factor : run.tried) {
        if (factor >= low && factor <= high && factor > tried &&
            !run.passed_at(factor) && run.tried_in_band(model.predicted(factor))) {
            tried = factor;
        }
    }
    if (tried > 0.0) {
        return tried;
    }
    return model.largest_within(AIM_SHARE * static_cast<double>(run.target), low, high)
        .value_or(low);
}

// Trial rounds after the ordinary pass, each at the factor the model gives for the middle of the
// band with the points made so far.
void try_factors(Run& run) {
    const fs::path scratch = run.folder / "t";
    fs::create_directories(scratch);
    for (unsigned round = 0; round < TRIAL_ROUNDS; ++round) {
        throw_if_cancelled(run.options.cancel);
        const SizeModel model = run.model();
        const double floor = model.floor_factor();
        const double factor =
            model.largest_within(AIM_SHARE * static_cast<double>(run.target), floor, 1.0)
                .value_or(floor);
        const bool known = std::any_of(run.tried.begin(), run.tried.end(),
                                       [&](double f) { return std::abs(f - factor) < 1e-6; });
        if (known || (round > 0 && std::any_of(run.tried.begin(), run.tried.end(), [&](double f) {
                          return run.tried_in_band(model.predicted(f));
                      }))) {
            break;
        }
        const std::vector<double> factors = {factor};
        std::vector<double> spread;
        for (const double share : TRIAL_SPREAD) {
            const double f = std::clamp(factor * share, floor, 1.0);
            if (round > 0 && f < 1.0 && std::abs(f - factor) > 1e-6 &&
                std::none_of(run.tried.begin(), run.tried.end(),
                             [&](double t) { return std::abs(t - f) < 1e-6; })) {
                spread.push_back(f);
            }
        }
        add_trials(run.passes.front().sample, model, factors, spread, run.args.input, scratch,
                   job_threads(run.options));
        run.tried.push_back(factor);
        run.tried.insert(run.tried.end(), spread.begin(), spread.end());
    }
}

// Scaling passes after the ordinary one, between the largest factor that fitted and the least
// that did not; the model's factor, or the floor when it says only the floor fits. The pass to
// keep, or nothing when even the floor came out over the target.
const Pass* search_scaled(Run& run) {
    const Pass* best = nullptr;
    double over = 1.0;  // the least factor that came out over the target
    for (unsigned number = 2; number <= MAX_SCALING_PASSES + 1; ++number) {
        const bool safety = number > MAX_SCALING_PASSES;
        if (safety && best != nullptr) {
            break;
        }
        const SizeModel model = run.model();
        const double floor = model.floor_factor();
        if (over <= floor + 1e-9) {
            break;  // the floor itself was over
        }
        const double share = safety ? SAFETY_AIM_SHARE : AIM_SHARE;
        const double low = std::max(floor, best != nullptr ? best->sample.factor : 0.0);
        const double factor = safety ? model.largest_within(share * static_cast<double>(run.target),
                                                            low, over * 0.999)
                                           .value_or(low)
                                     : next_factor(run, model, low, over * 0.999);
        if (best != nullptr && factor <= best->sample.factor + 1e-6) {
            break;
        }
        const Pass& p = run.pass(factor, JPEG_QUALITY);
        if (!run.fits(p)) {
            over = std::min(over, factor);
            continue;
        }
        if (best == nullptr || p.sample.size > best->sample.size) {
            best = &p;
        }
        if (static_cast<double>(p.sample.size) >=
            TARGET_LEAST_SHARE * static_cast<double>(run.target)) {
            break;
        }
    }
    return best;
}

// At the floor: the usual quality unless a pass already tried it there, then lower ones.
const Pass& search_floor(Run& run) {
    const double floor = run.model().floor_factor();
    const bool tried = std::any_of(run.passes.begin(), run.passes.end(), [&](const Pass& p) {
        return p.sample.quality == JPEG_QUALITY && std::abs(p.sample.factor - floor) < 1e-9;
    });
    std::vector<unsigned> qualities;
    if (!tried) {
        qualities.push_back(JPEG_QUALITY);
    }
    // The quality only changes JPEG and WebP pictures.
    const std::vector<PictureSample>& pictures = run.passes.front().sample.pictures;
    if (std::any_of(pictures.begin(), pictures.end(), [](const PictureSample& picture) {
            const std::string ext = lower_extension(path_from_utf8(picture.name));
            return picture.shrinks && (ext == ".jpg" || ext == ".jpeg" || ext == ".webp");
        })) {
        qualities.insert(qualities.end(), std::begin(FLOOR_QUALITIES), std::end(FLOOR_QUALITIES));
    }
    for (const unsigned quality : qualities) {
        const Pass& p = run.pass(floor, quality);
        if (run.fits(p)) {
            return p;
        }
    }
    const Pass& last = run.passes.back();
    const std::string quality = last.sample.quality == JPEG_QUALITY
                                    ? ""
                                    : ", quality " + std::to_string(last.sample.quality);
    throw TargetNotMet("Target not met: " + human_size(last.sample.size) +
                       " at the smallest sizing (the largest picture " +
                       std::to_string(TARGET_FLOOR_SIDE) + " pixels on its longer side" + quality +
                       "), over the target of " + human_size(run.target));
}

const Pass& search(Run& run) {
    const Pass& first = run.pass(1.0, JPEG_QUALITY);
    if (run.fits(first)) {
        return first;
    }
    check_fixed_part(run, first);
    try_factors(run);
    if (const Pass* scaled = search_scaled(run)) {
        return *scaled;
    }
    return search_floor(run);
}

TargetResult result_of(const Run& run, const Pass& kept) {
    TargetResult result;
    result.met = true;
    result.target = run.target;
    result.size = kept.sample.size;
    result.sizing = kept.args;
    result.sizing.input = run.args.input;
    result.sizing.output = run.args.output;
    result.quality = kept.sample.quality == JPEG_QUALITY ? 0 : kept.sample.quality;
    result.passes = static_cast<unsigned>(run.passes.size());
    return result;
}

// The kept pass's output replaces the output in one rename; then its messages, as one job's.
void deliver(const Pass& kept, const TargetResult& result, JobQueue& message_queue,
             const TargetOptions& target_options, TempFolder& folder) {
    // Made from the input like any job's output (its permissions, its download mark); flushed
    // and renamed over the output.
    replace_file(kept.args.output, result.sizing.output);
    folder.remove();
    for (JobMessage message : kept.messages) {
        if (message.kind == "done") {
            message.text = path_to_utf8(result.sizing.output);
        } else if (message.kind == "sizes" && target_options.note_in_summary) {
            message.text += "  ·  " + fill(t(TextKey::target_reached),
                                           {{"target", human_size(result.target)},
                                            {"size", human_size(result.size)},
                                            {"sizing", sizing_text(result)}});
        }
        message_queue.put(std::move(message));
    }
}

// The "error" of a run that failed on its own (not in a pass), with its failure log.
JobMessage report_not_met(const JobArgs& args, std::uint64_t target, const JobPlaces& places,
                          const std::string& kind, const std::string& message) {
    FailureReport report;
    report.stage = "fit target";
    report.kind = kind;
    report.message = message;
    report.context = {{"Input", path_to_utf8(args.input)},
                      {"Output", path_to_utf8(args.output)},
                      {"Target", std::to_string(target) + " bytes"}};
    std::string text = printable(message) + "\n\n";
    try {
        const fs::path log_dir = places.log_dir.empty() ? default_log_dir() : places.log_dir;
        text += "Log: " + path_to_utf8(write_error_log(report, log_dir));
    } catch (const std::exception& log_failure) {
        text += "No failure log could be written: " + trim_line_ends(log_failure.what());
    }
    return {"error", std::move(text), 0, 0};
}

// The failure's own text: what comes before the failure log's line.
std::string reason_of(const std::string& error_text) {
    const std::size_t log = error_text.rfind("\n\n");
    return log == std::string::npos ? error_text : error_text.substr(0, log);
}

}  // namespace

TargetResult process_to_target(const JobArgs& args, std::uint64_t target, JobQueue& message_queue,
                               const JobPlaces& places, const JobOptions& options,
                               const TargetOptions& target_options) {
    TargetResult result;
    result.target = target;
    result.sizing = args;
    std::unique_ptr<TempFolder> folder;
    unsigned made = 0;
    JobMessage error;
    try {
        const OutputClaim claim(args.output);
        Run run{args,   target, places, options, target_options, made, member_sizes(args.input),
                {},     {},     {}};
        std::vector<MemberSize> fixed_members = run.input_members;
        std::erase_if(fixed_members, [](const MemberSize& m) { return is_shrinkable_member(m.name); });
        const std::uint64_t fixed = fixed_bytes(run.input_members);
        if (static_cast<double>(fixed) * FIXED_ESTIMATE_SHARE > static_cast<double>(target)) {
            throw TargetNotMet(fixed_part_failure(std::move(fixed_members), fixed, target));
        }
        const fs::path parent = args.output.has_parent_path() ? args.output.parent_path() : ".";
        folder = std::make_unique<TempFolder>(parent);
        run.folder = folder->path();
        const Pass& kept = search(run);
        result = result_of(run, kept);
        result.met = false;
        deliver(kept, result, message_queue, target_options, *folder);
        result.met = true;
        return result;
    } catch (const PassFailed& failed) {
        error = failed.error;
    } catch (const JobInterrupted&) {
        error = {"error", "Interrupted", 0, 0};
    } catch (const TargetNotMet& not_met) {
        error = report_not_met(args, target, places, "travik::TargetNotMet", not_met.what());
    } catch (const std::exception& failure) {
        vips_error_clear();
        error = report_not_met(args, target, places, "std::exception", failure.what());
    } catch (...) {
        error = {"error", "Unknown failure", 0, 0};
    }
    if (folder) {
        folder->remove_quietly();
    }
    result.met = false;
    result.passes = made;
    result.reason = reason_of(error.text);
    message_queue.put(std::move(error));
    return result;
}

}  // namespace travik

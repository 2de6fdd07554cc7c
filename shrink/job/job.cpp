#include "shrink/job/job.h"

#include <vips/vips.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#define TRAVIK_HAVE_CXXABI 1
#endif

#include "shrink/archive/deflate.h"
#include "shrink/archive/output_claim.h"
#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/errors.h"
#include "shrink/job/failure_log.h"
#include "shrink/job/human_size.h"
#include "shrink/job/input_pass.h"
#include "shrink/job/job_state.h"
#include "shrink/job/memory_budget.h"
#include "shrink/job/picture_runner.h"
#include "shrink/job/shown_limits.h"
#include "shrink/job/pool.h"
#include "shrink/job/temp_folder.h"
#include "shrink/picture/image.h"
#include "shrink/picture/picture_header.h"
#include "shrink/platform.h"
#include "shrink/printable.h"
#include "texts/product.h"
#include "texts/texts.h"

namespace travik {

std::string log_line(const ImageResult& result) {
    auto size_text = [](const PixelSize& size) {
        return std::to_string(size.width) + "×" + std::to_string(size.height);
    };
    // One line each, whatever the names and the libraries' texts hold.
    const std::string name = printable(result.name);
    if (result.status == "resized") {
        // A picture kept at its size was only stored with fewer colours (PNG palette mode);
        // without the note its line would read as if nothing happened.
        const bool same_size = result.old_size == result.new_size;
        return "[" + t(TextKey::log_ok) + "] " + name + ": " + size_text(result.old_size) + " → " +
               size_text(result.new_size) + (same_size ? t(TextKey::log_fewer_colours) : "");
    }
    if (result.status == "skipped") {
        const std::string line = "[" + t(TextKey::log_skip) + "] " + name;
        return result.skip_reason ? line + ": " + t(*result.skip_reason) : line;
    }
    return "[" + t(TextKey::log_error) + "] " + name + ": " +
           printable(trim_line_ends(result.error));
}

unsigned job_threads(const JobOptions& options) {
    const unsigned asked = options.threads != 0 ? options.threads : available_cores();
    return std::clamp(asked, 1U, MAX_JOB_THREADS);
}

namespace {

std::string type_name(const std::type_info& type) {
#ifdef TRAVIK_HAVE_CXXABI
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::string out(demangled);
        std::free(demangled);
        return out;
    }
    std::free(demangled);
#endif
    return type.name();
}

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
}

void stage_done(const JobOptions& options, std::string_view stage,
                std::chrono::nanoseconds elapsed) {
    if (options.on_stage) {
        options.on_stage(stage, elapsed);
    }
}

// Pictures that started while the input was read may have their temporaries beside them.
std::vector<fs::path> find_pictures(const fs::path& work, bool started_early, JobState& state) {
    state = {"list pictures", "xl/media"};
    const fs::path media = work / "xl" / "media";
    if (!fs::is_directory(fs::symlink_status(media))) {
        throw JobError("xl/media not found");
    }
    std::vector<fs::path> pictures = list_pictures(media, started_early);
    if (pictures.empty()) {
        throw JobError("No supported images found");
    }
    return pictures;
}

// With several workers, the members that no picture changes are deflated while the pictures run,
// and each picture's own once it has been processed.
struct EarlyDeflate {
    std::optional<MemberPrecompressor> members;
    std::vector<std::optional<PackEntry>> pictures;  // by list index: where it is packed from

    // Picture index's file is final now.
    void picture_done(std::size_t index) {
        if (members && index < pictures.size() && pictures[index]) {
            members->add(*pictures[index]);
        }
    }
};

void start_deflating_unchanged(WorkerPool* pool, const fs::path& work,
                               const std::vector<std::string>& member_order,
                               const PictureWorkPlaces& places,
                               const std::vector<fs::path>& pictures, JobState& state,
                               const fs::path& input, EarlyDeflate& out) {
    if (pool == nullptr || pool->size() <= 1) {
        return;
    }
    state = {"deflate members", path_to_utf8(input)};
    std::vector<PackEntry> unchanged = list_pack_entries(work, member_order, places.leave_out());
    out.pictures.resize(pictures.size());
    std::erase_if(unchanged, [&](const PackEntry& entry) {
        const auto found = std::find(pictures.begin(), pictures.end(), entry.file);
        if (found == pictures.end()) {
            return false;
        }
        // A picture moved aside is back in its place only after the last one.
        const auto index = static_cast<std::size_t>(found - pictures.begin());
        if (places.work_paths()[index] == entry.file) {
            out.pictures[index] = entry;
        }
        return true;
    });
    out.members.emplace(*pool, unchanged, PRECOMPRESS_BUDGET);
}

struct PictureCounts {
    std::size_t resized = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
};

// In the shown-size mode, where each picture is shown and the limit that follows; nothing in
// the box mode.
std::vector<ShownPicture> find_shown(const JobArgs& args, const fs::path& work,
                                     const std::vector<fs::path>& pictures, WorkerPool* pool,
                                     std::unique_ptr<KeptParts> kept, const JobOptions& options,
                                     JobState& state) {
    if (args.ppi == 0) {
        return {};
    }
    state = {"read where pictures are shown", ""};
    const auto started = Clock::now();
    std::vector<ShownPicture> out =
        shown_pictures(work, pictures, args.max_width, args.max_height, args.ppi, pool, kept.get());
    stage_done(options, "shown", since(started));
    return out;
}

// The box mode's line, with where the picture is shown (or why the box sized it) after it.
std::string picture_line(const ImageResult& result, const std::vector<ShownPicture>& shown,
                         std::size_t index) {
    if (shown.empty() || result.status == "failed") {
        return log_line(result);
    }
    return log_line(result) + shown_note(shown[index].shown);
}

// Each line is formatted in the language of the moment, when it is posted.
PictureCounts run_pictures(PictureStage& runner, const std::vector<fs::path>& pictures,
                           const std::vector<ShownPicture>& shown, EarlyDeflate& early,
                           JobQueue& message_queue, const JobOptions& options, JobState& state) {
    PictureCounts counts;
    const std::size_t total = pictures.size();
    for (std::size_t i = 0; i < total; ++i) {
        state = {"resize picture", "xl/media/" + path_to_utf8(pictures[i].filename())};
        const PictureOutcome picture = runner.take(i, options.cancel);
        early.picture_done(i);
        const ImageResult& result = picture.result;
        if (result.status == "resized") {
            ++counts.resized;
        } else if (result.status == "skipped") {
            ++counts.skipped;
        } else {
            ++counts.failed;
        }
        if (options.on_picture) {
            options.on_picture(i, result);
        }
        message_queue.put({"log", picture_line(result, shown, i), 0, 0});
        message_queue.put({"progress", "", i + 1, total});
        stage_done(options, "picture", picture.elapsed);
    }
    return counts;
}

// Packs the output, then removes the temporary folder as part of the job.
void pack_output(const JobArgs& args, const JobOptions& options, WorkerPool* pool,
                 const InputMembers& members, const PictureWorkPlaces& places,
                 EarlyDeflate& early, TempFolder& temp,
                 JobState& state) {
    const auto started = Clock::now();
    PackOptions pack;
    pack.pool = pool;
    pack.cancel = options.cancel;
    pack.leave_out = places.leave_out();
    pack.model = args.input;
    pack.stored_names = &members.names;
    DeflatedMembers deflated;
    if (early.members) {
        state = {"deflate members", path_to_utf8(args.input)};
        deflated = early.members->finish();
        stage_done(options, "members", early.members->elapsed());
        pack.deflated = &deflated;
    }
    // The folder is not read again once the archive is written: it goes while the archive is
    // read back, and a failure to remove it counts once the output is in place, as it would
    // right after.
    std::exception_ptr removal_failure;
    pack.once_written = [&temp, &removal_failure] {
        try {
            temp.remove();
        } catch (...) {
            removal_failure = std::current_exception();
        }
    };
    state = {"pack output archive", path_to_utf8(args.output)};
    repack_excel(temp.path(), args.output, members.order, pack);
    state = {"remove temporary folder", path_to_utf8(temp.path())};
    if (removal_failure) {
        std::rethrow_exception(removal_failure);
    }
    stage_done(options, "pack", since(started));
}

void report_sizes(const JobArgs& args, std::uintmax_t before, const PictureCounts& counts,
                  JobQueue& message_queue, JobState& state) {
    const std::string output_text = path_to_utf8(args.output);
    state = {"read output size", output_text};
    const std::uintmax_t after = fs::file_size(args.output);
    state = {"report", ""};
    const std::string summary =
        fill(t(TextKey::summary), {{"resized", std::to_string(counts.resized)},
                                   {"skipped", std::to_string(counts.skipped)},
                                   {"failed", std::to_string(counts.failed)},
                                   {"before", human_size(before)},
                                   {"after", human_size(after)}});
    message_queue.put({"sizes", summary, 0, 0});
    message_queue.put({"done", output_text, 0, 0});
}

void run_job(const JobArgs& args, JobQueue& message_queue, const JobPlaces& places,
             const JobOptions& options, JobState& state, std::unique_ptr<TempFolder>& temp,
             std::optional<OutputClaim>& claim) {
    state = {"read input size", path_to_utf8(args.input)};
    const std::uintmax_t before = fs::file_size(args.input);
    // One job per output: a second one fails here, before it has touched anything.
    state = {"claim output", path_to_utf8(args.output)};
    claim.emplace(args.output);
    state = {"create temporary folder", ""};
    temp = std::make_unique<TempFolder>(places.temp_dir.empty() ? temp_folder() : places.temp_dir);
    const fs::path& work = temp->path();

    auto started = Clock::now();
    // Declared before what runs on its workers, so that the tasks go before the workers.
    PictureStage stage(args, options);
    InputMembers members = test_and_extract(args, work, options.cancel, state, stage);
    stage_done(options, "extract", since(started));
    throw_if_cancelled(options.cancel);

    const std::vector<fs::path> pictures = find_pictures(work, stage.started_early(), state);
    stage.begin(work, pictures);
    PictureWorkPlaces& picture_places = stage.places();
    message_queue.put({"total", "", 0, pictures.size()});

    // Pictures that started while the input was read count from then on.
    started = stage.started_early() ? stage.opened() : Clock::now();
    WorkerPool* const pool = stage.pool();
    // The kept parts go with the scan: their memory is not held through the pictures.
    const std::vector<ShownPicture> shown =
        find_shown(args, work, pictures, pool, std::move(members.kept), options, state);
    throw_if_cancelled(options.cancel);
    EarlyDeflate early;
    start_deflating_unchanged(pool, work, members.order, picture_places, pictures, state,
                              args.input, early);
    PictureSettings settings = box_settings(args, options, stage.budget().ceiling());
    for (const ShownPicture& picture : shown) {
        settings.limits.push_back(picture.limit);
    }
    stage.run(std::move(settings));
    const PictureCounts counts =
        run_pictures(stage, pictures, shown, early, message_queue, options, state);
    stage_done(options, "pictures", since(started));
    picture_places.put_back();
    throw_if_cancelled(options.cancel);

    pack_output(args, options, pool, members, picture_places, early, *temp, state);
    report_sizes(args, before, counts, message_queue, state);
}

void report_failure(const JobArgs& args, const JobPlaces& places, const JobState& state,
                    std::string kind, std::string message, JobQueue& message_queue) {
    vips_error_clear();
    message = trim_line_ends(std::move(message));
    FailureReport report;
    report.stage = state.stage;
    report.subject = printable(state.subject);
    report.kind = std::move(kind);
    report.message = message;
    auto absolute = [](const fs::path& path) {
        std::error_code ignored;
        const fs::path out = fs::absolute(path, ignored);
        return path_to_utf8(out.empty() ? path : out);
    };
    report.context = {
        {"Input", absolute(args.input)},
        {"Output", absolute(args.output)},
        {"Largest size", std::to_string(args.max_width) + "×" + std::to_string(args.max_height)},
    };
    if (args.ppi != 0) {
        report.context.emplace_back("Sized as shown at", std::to_string(args.ppi) + " ppi");
    }
    if (!state.reason.empty()) {
        report.context.emplace_back("Reason", printable(trim_line_ends(state.reason)));
    }
    std::string text = message + "\n\n";
    try {
        const fs::path log_dir = places.log_dir.empty() ? default_log_dir() : places.log_dir;
        text += "Log: " + path_to_utf8(write_error_log(report, log_dir));
    } catch (const std::exception& log_failure) {
        text += "No failure log could be written: " + trim_line_ends(log_failure.what());
    } catch (...) {
        text += "No failure log could be written.";
    }
    message_queue.put({"error", std::move(text), 0, 0});
}

}  // namespace

bool is_supported_workbook(const fs::path& path) {
    const std::string ext = lower_extension(path);
    return std::find(SUPPORTED_EXCEL.begin(), SUPPORTED_EXCEL.end(), ext) != SUPPORTED_EXCEL.end();
}

void process_excel(const JobArgs& args, JobQueue& message_queue, const JobPlaces& places,
                   const JobOptions& options) {
    JobState state;
    // Held until the job's own files are gone, whichever way it ends.
    std::optional<OutputClaim> claim;
    std::unique_ptr<TempFolder> temp;
    std::string kind;
    std::string message;
    try {
        run_job(args, message_queue, places, options, state, temp, claim);
        return;
    } catch (const JobInterrupted&) {
        // Asked to stop: nothing went wrong, so no failure log; only what the job made goes.
        if (temp) {
            temp->remove_quietly();
        }
        temp.reset();
        remove_temporary_outputs(args.output);
        message_queue.put({"error", "Interrupted", 0, 0});
        return;
    } catch (const std::exception& failure) {
        kind = type_name(typeid(failure));
        message = failure.what();
    } catch (...) {
        kind = "unknown";
        message = "Unknown failure";
    }
    // The temporary folder goes before the log is written, whatever the failure was.
    if (temp) {
        temp->remove_quietly();
    }
    temp.reset();
    try {
        report_failure(args, places, state, std::move(kind), std::move(message), message_queue);
    } catch (...) {
        // Out of memory while reporting: the window still needs its one last message.
        try {
            message_queue.put({"error", "Unknown failure", 0, 0});
        } catch (...) {
        }
    }
}

}  // namespace travik

#include "cli/book.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "cli/interrupt.h"
#include "cli/run_folder.h"
#include "shrink/archive/output_claim.h"
#include "shrink/errors.h"
#include "shrink/job/book_result.h"
#include "shrink/job/temp_folder.h"
#include "shrink/platform.h"
#include "shrink/replace.h"
#include "shrink/target/target.h"

namespace travik::cli {

namespace {

fs::path append_to_name(const fs::path& path, std::string_view text) {
    fs::path out = path;
    out += path_from_utf8(text);
    return out;
}

// With --in-place: the file replaced (a link's target) and its stamp when the job began.
struct InPlace {
    fs::path file;
    FileStamp stamp;
};

void check(const std::error_code& ec, const std::string& what, const fs::path& path) {
    if (ec) {
        throw StepError(what + " " + path_to_utf8(path) + ": " + ec.message());
    }
}

// Puts the shrunk workbook in the place of the input it was made from: only while that is still
// the file that was read, after the backup, keeping what the system keeps about the file.
void replace_in_place(const BatchPlan& plan, const PlannedBook& book, const InPlace& place,
                      const fs::path& shrunk) {
    if (plan.preserve_time) {
        copy_time(place.file, shrunk);
    }
    replace_with_backup(place.file, place.stamp, shrunk, book.backup);
}

// What becomes of the job's result: kept, copied, put in place of the input or removed.
Outcome place_result(const BatchPlan& plan, const PlannedBook& book, const InPlace& place,
                     BookSlot& slot, bool job_done, const std::string& job_error) {
    std::error_code ec;
    if (!job_done) {
        if (job_error == "Interrupted" && interrupted()) {
            return Outcome::interrupted;
        }
        if (!nothing_to_shrink(job_error)) {
            slot.reason = job_error;
            return Outcome::failed;
        }
        slot.after = slot.before;
        if (!plan.dry_run && !plan.in_place) {
            install_copy(book.input, book.output, plan.preserve_time);
        }
        return Outcome::unchanged;
    }
    slot.after = fs::file_size(slot.job_output, ec);
    check(ec, "cannot read the size of", slot.job_output);
    const bool smaller = slot.after < slot.before;
    if (!smaller) {
        slot.after = slot.before;
    }
    if (plan.dry_run) {
        fs::remove(slot.job_output, ec);
        return smaller ? Outcome::shrunk : Outcome::unchanged;
    }
    if (plan.in_place) {
        if (!smaller) {
            fs::remove(slot.job_output, ec);
            return Outcome::unchanged;
        }
        replace_in_place(plan, book, place, slot.job_output);
        return Outcome::shrunk;
    }
    if (!smaller) {
        install_copy(book.input, book.output, plan.preserve_time);
        return Outcome::unchanged;
    }
    if (plan.preserve_time) {
        copy_time(book.input, book.output);
    }
    return Outcome::shrunk;
}

}  // namespace

std::string without_log(const std::string& error) {
    const std::size_t end = error.rfind("\n\n");
    return end == std::string::npos ? error : error.substr(0, end);
}

namespace {

// Where the job writes, and the folders made for it; the highest of those is returned, to be
// removed again if nothing lands in it.
fs::path prepare_job_output(const BatchPlan& plan, const PlannedBook& book, std::size_t index,
                            const fs::path& temp_dir, BookSlot& slot, InPlace& place) {
    std::error_code ec;
    if (plan.dry_run) {
        const fs::path folder =
            make_unique_folder(temp_dir, "dry_run_" + std::to_string(index) + "_", 4);
        slot.job_output = (folder.empty() ? temp_dir : folder) / book.output.filename();
        return {};
    }
    if (plan.in_place) {
        place.file = real_file(book.input);
        slot.job_output = append_to_name(place.file, ".tmp");
        try {
            place.stamp = file_stamp(place.file);
        } catch (const FileError&) {
            // Unreadable: the job fails on it with the system's own text.
        }
        return {};
    }
    slot.job_output = book.output;
    fs::path made_folder;
    for (fs::path folder = book.output.parent_path(); !folder.empty() && !fs::exists(folder, ec);
         folder = folder.parent_path()) {
        made_folder = folder;
    }
    if (!made_folder.empty()) {
        fs::create_directories(book.output.parent_path(), ec);
    }
    return made_folder;
}

// Runs the job, unless another run is replacing the same workbook in place: the claim on it is
// held until its result is in place, and a refused claim fails the book as a job would.
void run_job(const BatchPlan& plan, const PlannedBook& book, const InPlace& place,
             const fs::path& temp_dir, JobOptions options, BookSlot& slot,
             std::optional<OutputClaim>& claim) {
    if (plan.in_place && !plan.dry_run) {
        try {
            claim.emplace(place.file);
        } catch (const ArchiveError& error) {
            slot.queue.put({"error", error.what(), 0, 0});
            return;
        }
    }
    options.cancel = &interrupt_flag();
    // A dry run writes nothing outside its temporary folder, a failure log included.
    const JobPlaces places{plan.dry_run ? temp_dir / "logs" : fs::path(), temp_dir};
    const JobArgs args{place.file.empty() ? book.input : place.file, slot.job_output,
                       plan.max_width, plan.max_height, plan.ppi};
    if (plan.target != 0) {
        slot.target = process_to_target(args, plan.target, slot.queue, places, options);
    } else {
        process_excel(args, slot.queue, places, options);
    }
}

// The book's outcome, with a failed step's reason.
void record_outcome(const BatchPlan& plan, const PlannedBook& book, const InPlace& place,
                    BookSlot& slot, bool job_done, const std::string& job_error) {
    try {
        slot.outcome = place_result(plan, book, place, slot, job_done, job_error);
    } catch (const std::exception& error) {
        slot.reason = error.what();
        slot.outcome = Outcome::failed;
    }
}

// After a failure or an interrupt: the job's output goes, and the folders made for it if empty.
void remove_made_files(const BatchPlan& plan, const PlannedBook& book, const BookSlot& slot,
                       const fs::path& made_folder) {
    std::error_code ec;
    if (plan.in_place || plan.dry_run) {
        fs::remove(slot.job_output, ec);
    }
    // Only empty folders go (fs::remove refuses others), from the deepest up.
    if (!made_folder.empty()) {
        for (fs::path folder = book.output.parent_path();
             fs::remove(folder, ec) && folder != made_folder; folder = folder.parent_path()) {
        }
    }
}

}  // namespace

void run_book(const BatchPlan& plan, const PlannedBook& book, std::size_t index,
              const fs::path& temp_dir, JobOptions options, BookSlot& slot, BatchSync& sync) {
    std::error_code ec;
    slot.before = fs::file_size(book.input, ec);
    InPlace place;
    const fs::path made_folder = prepare_job_output(plan, book, index, temp_dir, slot, place);
    slot.stage.store(BookSlot::running);

    std::optional<OutputClaim> claim;
    run_job(plan, book, place, temp_dir, options, slot, claim);
    bool job_done = false;
    std::string job_error;
    {
        std::unique_lock lock(sync.mutex);
        sync.job_returned.notify_all();
        sync.job_ended.wait(lock, [&] { return slot.job_ended; });
        job_done = slot.job_done;
        job_error = slot.job_error;
    }
    record_outcome(plan, book, place, slot, job_done, job_error);
    if (slot.outcome == Outcome::failed || slot.outcome == Outcome::interrupted) {
        remove_made_files(plan, book, slot, made_folder);
    }
    claim.reset();
    slot.stage.store(BookSlot::finished);
    std::lock_guard lock(sync.mutex);
    sync.job_returned.notify_all();
}

}  // namespace travik::cli

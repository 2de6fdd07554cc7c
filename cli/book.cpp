#include "cli/book.h"

#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "cli/interrupt.h"
#include "cli/run_folder.h"
#include "shrink/archive/output_claim.h"
#include "shrink/archive/write.h"
#include "shrink/errors.h"
#include "shrink/job/temp_folder.h"
#include "shrink/platform.h"
#include "shrink/replace.h"
#include "shrink/target/target.h"

namespace travik::cli {

namespace {

// The job's own messages for a workbook without pictures to work on.
constexpr std::array<std::string_view, 2> NOTHING_TO_SHRINK = {"xl/media not found",
                                                               "No supported images found"};
constexpr std::string_view LOG_MARK = "\n\nLog: ";

// Whether the job failed only because there was nothing to shrink; its failure log is then
// removed, since such a workbook is no failure here.
bool nothing_to_shrink(const std::string& error) {
    for (const std::string_view message : NOTHING_TO_SHRINK) {
        if (error == message) {
            return true;  // a dry run's, whose log stays in its temporary folder
        }
        if (error.starts_with(message) && error.substr(message.size()).starts_with(LOG_MARK)) {
            std::error_code ec;
            fs::remove(path_from_utf8(error.substr(message.size() + LOG_MARK.size())), ec);
            return true;
        }
    }
    return false;
}

fs::path append_to_name(const fs::path& path, std::string_view text) {
    fs::path out = path;
    out += path_from_utf8(text);
    return out;
}

// A failure of the steps after the job, with the system's reason.
struct StepError {
    std::string message;
};

// With --in-place: the file replaced (a link's target) and its stamp when the job began.
struct InPlace {
    fs::path file;
    FileStamp stamp;
};

void check(const std::error_code& ec, const std::string& what, const fs::path& path) {
    if (ec) {
        throw StepError{what + " " + path_to_utf8(path) + ": " + ec.message()};
    }
}

void copy_time(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::file_time_type time = fs::last_write_time(from, ec);
    check(ec, "cannot read the modification time of", from);
    fs::last_write_time(to, time, ec);
    check(ec, "cannot set the modification time of", to);
}

// What a failed file step says: what was being done, the file and the system's reason; or, for
// a file that another program holds open, that it should be closed there.
std::string step_text(const std::string& what, const fs::path& path, const FileError& error) {
    if (is_file_held(error.code())) {
        return file_error_text(error);
    }
    return what + " " + path_to_utf8(path) + ": " + error.code().message();
}

// Runs the steps that make temporary; on any failure it goes again.
template <class Steps>
void making(const fs::path& temporary, const std::string& what, const fs::path& subject,
            Steps steps) {
    try {
        steps();
    } catch (const FileError& error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw StepError{step_text(what, subject, error)};
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// A byte-for-byte copy, made as a new "<to>.tmp" (whatever had that name removed, never
// followed) and put in place in one flushed step, so the target is never half-written.
void install_copy(const fs::path& from, const fs::path& to, bool keep_time) {
    const fs::path temporary = append_to_name(to, ".tmp");
    making(temporary, "cannot copy to", temporary, [&] {
        remove_leftover(temporary);
        copy_to_new_file(from, temporary);
        if (keep_time) {
            copy_time(from, temporary);
        }
        copy_download_mark(from, temporary);
    });
    making(temporary, "cannot write", to, [&] { replace_file(temporary, to); });
}

// The copy into an output, under the same claim as a job writing it, so that a second run cannot
// write "<output>.tmp" meanwhile and a killed run's copy is cleared by the next.
void install_claimed_copy(const fs::path& from, const fs::path& to, bool keep_time) {
    const OutputClaim claim(to);
    install_copy(from, to, keep_time);
}

// Keeps the original under the backup name, never over an existing file and never as a link:
// a hard link where the file system has them, else a copy with everything the original has.
void make_backup(const fs::path& input, const fs::path& backup) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup, ec))) {
        throw StepError{"the backup exists already, and is never overwritten: " +
                        path_to_utf8(backup)};
    }
    fs::create_hard_link(input, backup, ec);
    if (!ec) {
        return;
    }
    const fs::path temporary = append_to_name(backup, ".tmp");
    making(temporary, "cannot make the backup", backup, [&] {
        remove_leftover(temporary);
        copy_to_new_file(input, temporary);
        keep_attributes_of(input, temporary);  // the download mark among them
        copy_time(input, temporary);
        rename_no_replace(temporary, backup);
    });
}

// The file that an input names: a link's target, so that with --in-place the link stays and the
// workbook it leads to is the one shrunk.
fs::path real_file(const fs::path& input) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(input, ec))) {
        fs::path target = fs::canonical(input, ec);
        if (!ec) {
            return target;
        }
    }
    return input;
}

// Puts the shrunk workbook in the place of the input it was made from: only while that is still
// the file that was read, after the backup, keeping what the system keeps about the file.
void replace_in_place(const BatchPlan& plan, const PlannedBook& book, const InPlace& place,
                      const fs::path& shrunk) {
    if (plan.preserve_time) {
        copy_time(place.file, shrunk);
    }
    bool backup_made = false;
    // A backup made for a replace that then does not happen goes again.
    auto undo_backup = [&] {
        std::error_code ignored;
        if (backup_made) {
            fs::remove(book.backup, ignored);
        }
    };
    try {
        require_unchanged(place.file, place.stamp);
        if (!book.backup.empty()) {
            make_backup(place.file, book.backup);
            backup_made = true;
        }
        ReplaceOptions options;
        options.expected = place.stamp;
        options.keep_target_attributes = true;
        replace_file(shrunk, place.file, options);
    } catch (const TargetChanged&) {
        undo_backup();
        throw StepError{std::string(TARGET_CHANGED)};
    } catch (const FileError& error) {
        undo_backup();
        throw StepError{step_text("cannot replace", book.input, error)};
    }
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
            install_claimed_copy(book.input, book.output, plan.preserve_time);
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
        install_claimed_copy(book.input, book.output, plan.preserve_time);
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
        process_to_target(args, plan.target, slot.queue, places, options);
    } else {
        process_excel(args, slot.queue, places, options);
    }
}

// The book's outcome, with a failed step's reason.
void record_outcome(const BatchPlan& plan, const PlannedBook& book, const InPlace& place,
                    BookSlot& slot, bool job_done, const std::string& job_error) {
    try {
        slot.outcome = place_result(plan, book, place, slot, job_done, job_error);
    } catch (const StepError& error) {
        slot.reason = error.message;
        slot.outcome = Outcome::failed;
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

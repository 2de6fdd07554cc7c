#include "cli/book.h"

#include <array>
#include <string_view>
#include <system_error>

#include "cli/interrupt.h"
#include "cli/run_folder.h"
#include "shrink/platform.h"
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

// A byte-for-byte copy put in place in one rename, so the target is never half-written.
void install_copy(const fs::path& from, const fs::path& to, bool keep_time) {
    const fs::path temporary = append_to_name(to, ".tmp");
    std::error_code ec;
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    check(ec, "cannot copy to", temporary);
    if (keep_time) {
        copy_time(from, temporary);
    }
    fs::rename(temporary, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        check(ec, "cannot write", to);
    }
}

// Keeps the original under the backup name, never over an existing file: a hard link where the
// file system has them, else a copy.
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
    install_copy(input, backup, true);
}

// What becomes of the job's result: kept, copied, renamed over the input or removed.
Outcome place_result(const BatchPlan& plan, const PlannedBook& book, BookSlot& slot, bool job_done,
                     const std::string& job_error) {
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
        if (plan.preserve_time) {
            copy_time(book.input, slot.job_output);
        }
        if (!book.backup.empty()) {
            make_backup(book.input, book.backup);
        }
        fs::rename(slot.job_output, book.input, ec);
        check(ec, "cannot replace", book.input);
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

void run_book(const BatchPlan& plan, const PlannedBook& book, std::size_t index,
              const fs::path& temp_dir, JobOptions options, BookSlot& slot, BatchSync& sync) {
    std::error_code ec;
    slot.before = fs::file_size(book.input, ec);
    fs::path made_folder;
    if (plan.dry_run) {
        const fs::path folder = temp_dir / ("dry_run_" + std::to_string(index));
        fs::create_directories(folder, ec);
        slot.job_output = folder / book.output.filename();
    } else if (plan.in_place) {
        slot.job_output = append_to_name(book.input, ".tmp");
    } else {
        slot.job_output = book.output;
        // The highest folder made for this output, removed again if nothing lands in it.
        for (fs::path folder = book.output.parent_path();
             !folder.empty() && !fs::exists(folder, ec); folder = folder.parent_path()) {
            made_folder = folder;
        }
        if (!made_folder.empty()) {
            fs::create_directories(book.output.parent_path(), ec);
        }
    }
    slot.stage.store(BookSlot::running);

    options.cancel = &interrupt_flag();
    const JobArgs args{book.input, slot.job_output, plan.max_width, plan.max_height, plan.ppi};
    if (plan.target != 0) {
        process_to_target(args, plan.target, slot.queue, {{}, temp_dir}, options);
    } else {
        process_excel(args, slot.queue, {{}, temp_dir}, options);
    }
    bool job_done = false;
    std::string job_error;
    {
        std::unique_lock lock(sync.mutex);
        sync.job_returned.notify_all();
        sync.job_ended.wait(lock, [&] { return slot.job_ended; });
        job_done = slot.job_done;
        job_error = slot.job_error;
    }
    try {
        slot.outcome = place_result(plan, book, slot, job_done, job_error);
    } catch (const StepError& error) {
        slot.reason = error.message;
        slot.outcome = Outcome::failed;
    } catch (const std::exception& error) {
        slot.reason = error.what();
        slot.outcome = Outcome::failed;
    }
    if (slot.outcome == Outcome::failed || slot.outcome == Outcome::interrupted) {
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
    slot.stage.store(BookSlot::finished);
    std::lock_guard lock(sync.mutex);
    sync.job_returned.notify_all();
}

}  // namespace travik::cli

/*
 * Turns a job's last message into a BookResult and puts the right file in place. place_result
 * chooses the branch: a finished job goes to place_done_job, which compares sizes, while a book
 * without pictures gets a plain copy or is left alone. The file steps report failure by throwing:
 * making removes the temporary file and turns a FileError into a StepError, and place_result
 * catches what arrives and returns it as a failed outcome.
 */
#include "shrink/job/book_result.h"

#include <array>
#include <string_view>
#include <system_error>

#include "shrink/archive/output_claim.h"
#include "shrink/archive/write.h"
#include "shrink/platform.h"

namespace travik {

namespace {

constexpr std::array<std::string_view, 2> NOTHING_TO_SHRINK = {"xl/media not found",
                                                               "No supported images found"};
constexpr std::string_view LOG_MARK = "\n\nLog: ";

// Appends with += rather than /, so the whole name stays: "book.xlsx" and ".tmp" give
// "book.xlsx.tmp" in the same folder.
fs::path append_to_name(const fs::path& path, std::string_view text) {
    fs::path out = path;
    out += path_from_utf8(text);
    return out;
}

void check(const std::error_code& ec, const std::string& what, const fs::path& path) {
    if (ec) {
        throw StepError(what + " " + path_to_utf8(path) + ": " + ec.message());
    }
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
        throw StepError(step_text(what, subject, error));
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

BookResult unchanged(std::uint64_t before) {
    return {BookOutcome::unchanged, before, before, {}};
}

BookResult place_done_job(const PlannedBook& book, bool replace, const FileStamp& stamp,
                          std::uint64_t before) {
    std::error_code ec;
    const std::uint64_t after = fs::file_size(book.output, ec);
    check(ec, "cannot read the size of", book.output);
    // Equal counts as not smaller: with before at 1000, an after of 1000 is unchanged and 999 is
    // shrunk.
    if (after >= before) {
        // The original's bytes stay, as they are at least as small.
        if (replace) {
            fs::remove(book.output, ec);
        } else {
            install_copy(book.input, book.output, false);
        }
        return unchanged(before);
    }
    if (replace) {
        replace_with_backup(real_file(book.input), stamp, book.output, book.backup);
    }
    return {BookOutcome::shrunk, before, after, {}};
}

}  // namespace

bool nothing_to_shrink(const std::string& error) {
    for (const std::string_view message : NOTHING_TO_SHRINK) {
        if (error == message) {
            return true;  // a dry run's, whose log stays in its temporary folder
        }
        // The log's path is all that follows the mark, so "No supported images found\n\nLog:
        // a.log" removes a.log. The same message followed by anything else is no match.
        if (error.starts_with(message) && error.substr(message.size()).starts_with(LOG_MARK)) {
            std::error_code ec;
            fs::remove(path_from_utf8(error.substr(message.size() + LOG_MARK.size())), ec);
            return true;
        }
    }
    return false;
}

fs::path real_file(const fs::path& input) {
    std::error_code ec;
    // symlink_status looks at the link itself; canonical then follows the whole chain. A broken
    // link makes canonical fail, and input comes back unresolved.
    if (fs::is_symlink(fs::symlink_status(input, ec))) {
        fs::path target = fs::canonical(input, ec);
        if (!ec) {
            return target;
        }
    }
    return input;
}

void copy_time(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::file_time_type time = fs::last_write_time(from, ec);
    check(ec, "cannot read the modification time of", from);
    fs::last_write_time(to, time, ec);
    check(ec, "cannot set the modification time of", to);
}

void install_copy(const fs::path& from, const fs::path& to, bool keep_time) {
    // Taken before the temporary name is touched and held until the function returns, so both
    // steps below run under it.
    const OutputClaim claim(to);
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

void make_backup(const fs::path& original, const fs::path& backup) {
    std::error_code ec;
    // symlink_status also sees a dangling link, which a plain exists on the path would report as
    // absent.
    if (fs::exists(fs::symlink_status(backup, ec))) {
        throw StepError("the backup exists already, and is never overwritten: " +
                        path_to_utf8(backup));
    }
    // Any link error, even a name taken since the check, falls through to the copy, which ends in
    // a rename that does not replace.
    fs::create_hard_link(original, backup, ec);
    if (!ec) {
        return;
    }
    const fs::path temporary = append_to_name(backup, ".tmp");
    making(temporary, "cannot make the backup", backup, [&] {
        remove_leftover(temporary);
        copy_to_new_file(original, temporary);
        keep_attributes_of(original, temporary);  // the download mark among them
        // Set after the content is copied, since writing would move the time again.
        copy_time(original, temporary);
        rename_no_replace(temporary, backup);
    });
}

void replace_with_backup(const fs::path& original, const FileStamp& stamp, const fs::path& shrunk,
                         const fs::path& backup) {
    bool backup_made = false;
    // A backup made for a replace that then does not happen goes again.
    auto undo_backup = [&] {
        std::error_code ignored;
        if (backup_made) {
            fs::remove(backup, ignored);
        }
    };
    try {
        // Checked before the backup, so that none is made for a file that has already changed.
        // options.expected hands the same stamp to the replace, as the file may change while the
        // backup is made.
        require_unchanged(original, stamp);
        if (!backup.empty()) {
            make_backup(original, backup);
            // Set only once make_backup has returned. If that throws because the name is taken,
            // the flag is still false and the file already there is not removed.
            backup_made = true;
        }
        ReplaceOptions options;
        options.expected = stamp;
        options.keep_target_attributes = true;
        replace_file(shrunk, original, options);
    } catch (const TargetChanged&) {
        undo_backup();
        throw StepError(std::string(TARGET_CHANGED));
    } catch (const FileError& error) {
        undo_backup();
        throw StepError(step_text("cannot replace", original, error));
    }
}

BookResult place_result(const PlannedBook& book, bool replace, const FileStamp& stamp,
                        std::uint64_t before, const JobEnd& end, bool stopping) {
    std::error_code ec;
    try {
        if (end.done) {
            return place_done_job(book, replace, stamp, before);
        }
        // Without stopping, "Interrupted" falls through to the next test, matches neither message
        // and is reported as failed.
        if (end.error == "Interrupted" && stopping) {
            return {BookOutcome::stopped, before, before, {}};
        }
        if (!nothing_to_shrink(end.error)) {
            return {BookOutcome::failed, before, before, end.error};
        }
        if (!replace) {
            install_copy(book.input, book.output, false);
        }
        return unchanged(before);
    } catch (const std::exception& failure) {
        if (replace) {
            // With replace, output is only the job's intermediate result; replace_with_backup
            // leaves it behind on failure, so it goes here.
            fs::remove(book.output, ec);
        }
        return {BookOutcome::failed, before, before, failure.what()};
    }
}

}  // namespace travik

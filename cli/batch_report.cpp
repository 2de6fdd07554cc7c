/*
 * Turns each finished workbook's slot into output, either JSON objects, one to a line, or
 * translated text, and adds up the totals that the closing line and the exit status rest on. The
 * reporting thread calls book() only once a slot's stage is finished, so the worker's results are
 * read without a lock, and the totals need none either. total() and any_failed() read what book()
 * has counted, so they come after the last workbook. In text form the progress bar is cleared
 * before a line is written, or the two would mix on a terminal.
 */
#include "cli/batch_report.h"

#include <string_view>

#include "cli/interrupt.h"
#include "cli/json.h"
#include "shrink/job/human_size.h"
#include "shrink/platform.h"
#include "texts/texts.h"

namespace travik::cli {

namespace {

// ", 2 pictures failed" after a line, when any did.
std::string pictures_failed_note(std::size_t count) {
    // Empty for zero, so callers can append the note without a check of their own; one picture has
    // its own text because the plural one takes a count.
    if (count == 0) {
        return {};
    }
    if (count == 1) {
        return t(TextKey::batch_picture_failed);
    }
    return fill(t(TextKey::batch_pictures_failed), {{"count", std::to_string(count)}});
}

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::shrunk:
            return "shrunk";
        case Outcome::unchanged:
            return "unchanged";
        case Outcome::failed:
            return "failed";
        // Leaves the switch for the return below, so every path returns a value. There is no
        // default, which lets a compiler warn when a new outcome is not handled.
        case Outcome::interrupted:
            break;
    }
    return "interrupted";
}

}  // namespace

// Options and plan are kept by reference and must outlive the report. The bar is on only for text
// output that is not quiet, with standard error on a terminal.
BatchReport::BatchReport(const Options& options, const BatchPlan& plan)
    : options_(options), plan_(plan), bar_(!options.json && !options.quiet && is_terminal(stderr)) {}

void BatchReport::unreadable_folders() {
    for (const UnreadableFolder& folder : plan_.unreadable) {
        if (options_.json) {
            out_stream().line("{\"kind\":\"unreadable_folder\",\"folder\":" +
                              json_string(folder.name) +
                              ",\"message\":" + json_string(folder.reason) + "}");
        } else {
            print_error("cannot read the folder " + folder.name + ": " + folder.reason);
        }
    }
}

void BatchReport::book(const PlannedBook& book, const BookSlot& slot) {
    // An interrupted workbook is neither printed nor counted, so with 5 planned and 3 ended,
    // total() reports 3 of 5.
    if (slot.outcome == Outcome::interrupted) {
        return;
    }
    count(slot);
    if (options_.json) {
        json_book(book, slot);
    } else {
        text_book(book, slot);
    }
}

// Replays the messages kept in the slot, which are collected only with --json, then closes with a
// file_done object. Each line carries the workbook's name.
void BatchReport::json_book(const PlannedBook& book, const BookSlot& slot) {
    for (const JobMessage& m : slot.messages) {
        // The target's line goes right before the job's last message, when that is shown.
        if (plan_.target != 0 &&
            (m.kind == "done" || (m.kind == "error" && slot.outcome == Outcome::failed))) {
            out_stream().line(json_target(slot.target, &book.name));
        }
        // The job's "error" for a workbook with nothing to shrink is no failure here.
        if (m.kind == "done") {
            // The job wrote to a temporary place with --in-place and --dry-run.
            JobMessage done = m;
            done.text = path_to_utf8(book.output);
            out_stream().line(json_line(done, &book.name));
        } else if (m.kind != "error" || slot.outcome == Outcome::failed) {
            out_stream().line(json_line(m, &book.name));
        }
    }
    std::string line = "{\"kind\":\"file_done\",\"file\":" + json_string(book.name) +
                       ",\"output\":" + json_string(path_to_utf8(book.output)) +
                       ",\"outcome\":\"" + std::string(outcome_name(slot.outcome)) +
                       "\",\"before\":" + std::to_string(slot.before);
    // A failed workbook has no "after": a step may have failed once the slot's value was already
    // set, so it need not be the file's size.
    if (slot.outcome != Outcome::failed) {
        line += ",\"after\":" + std::to_string(slot.after);
    }
    line += ",\"failed_pictures\":" + std::to_string(slot.pictures_failed);
    if (plan_.dry_run) {
        line += ",\"dry_run\":true";
    }
    out_stream().line(line + "}");
}

void BatchReport::text_book(const PlannedBook& book, const BookSlot& slot) {
    bar_.clear();
    const std::string mark = plan_.dry_run ? t(TextKey::dry_run_mark) : std::string();
    const std::string note = pictures_failed_note(slot.pictures_failed) + mark;
    // Tested before quiet, so failures are still printed with --quiet.
    if (slot.outcome == Outcome::failed) {
        err_stream().line(
            fill(t(TextKey::batch_failed), {{"name", book.name}, {"reason", slot.reason}}) + mark);
    } else if (options_.quiet) {
        return;
    } else if (slot.outcome == Outcome::shrunk) {
        out_stream().line(fill(t(TextKey::batch_shrunk), {{"name", book.name},
                                                          {"before", human_size(slot.before)},
                                                          {"after", human_size(slot.after)}}) +
                          note);
    } else {
        out_stream().line(fill(t(TextKey::batch_unchanged),
                               {{"name", book.name}, {"size", human_size(slot.before)}}) +
                          note);
    }
}

void BatchReport::total(bool was_interrupted) {
    if (options_.json) {
        std::string line =
            "{\"kind\":\"batch\",\"workbooks\":" + std::to_string(plan_.books.size()) +
            ",\"shrunk\":" + std::to_string(totals_.shrunk) +
            ",\"unchanged\":" + std::to_string(totals_.unchanged) +
            ",\"failed\":" + std::to_string(totals_.failed) +
            ",\"failed_pictures\":" + std::to_string(totals_.pictures_failed) +
            ",\"before\":" + std::to_string(totals_.before) +
            ",\"after\":" + std::to_string(totals_.after);
        if (!plan_.unreadable.empty()) {
            line += ",\"unreadable_folders\":" + std::to_string(plan_.unreadable.size());
        }
        if (plan_.dry_run) {
            line += ",\"dry_run\":true";
        }
        if (was_interrupted) {
            line += ",\"interrupted\":true";
        }
        // An interrupted batch still gets its JSON object, marked as such, while in text form the
        // totals line is left out and only the line on standard error below appears.
        out_stream().line(line + "}");
    } else if (!was_interrupted) {
        bar_.clear();
        out_stream().line(
            fill(t(TextKey::batch_total), {{"shrunk", std::to_string(totals_.shrunk)},
                                           {"unchanged", std::to_string(totals_.unchanged)},
                                           {"failed", std::to_string(totals_.failed)},
                                           {"before", human_size(totals_.before)},
                                           {"after", human_size(totals_.after)}}) +
            pictures_failed_note(totals_.pictures_failed) +
            (plan_.dry_run ? t(TextKey::dry_run_mark) : std::string()));
    }
    if (was_interrupted) {
        bar_.clear();
        err_stream().line(interrupted_line(totals_.done(), plan_.books.size()));
    }
}

// One failed picture is enough, even in a workbook that shrank, and so is an unreadable folder,
// which is taken from the plan because count() never sees it.
bool BatchReport::any_failed() const {
    return totals_.failed > 0 || totals_.pictures_failed > 0 || !plan_.unreadable.empty();
}

// Adds one workbook to the totals. For example, one shrunk from 10 to 4 and a failed one of 5 give
// 15 before and 9 after.
void BatchReport::count(const BookSlot& slot) {
    totals_.before += slot.before;
    totals_.pictures_failed += slot.pictures_failed;
    // A failed workbook keeps its size: nothing of it changed.
    totals_.after += slot.outcome == Outcome::failed ? slot.before : slot.after;
    if (slot.outcome == Outcome::shrunk) {
        ++totals_.shrunk;
    } else if (slot.outcome == Outcome::unchanged) {
        ++totals_.unchanged;
    } else {
        ++totals_.failed;
    }
}

}  // namespace travik::cli

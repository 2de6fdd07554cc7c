#include "shrink/job/book_result.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "shrink/platform.h"

namespace travik {

namespace {

constexpr std::array<std::string_view, 2> NOTHING_TO_SHRINK = {"xl/media not found",
                                                               "No supported images found"};
constexpr std::string_view LOG_MARK = "\n\nLog: ";

void check(const std::error_code& ec, const std::string& what, const fs::path& path) {
    if (ec) {
        throw std::runtime_error(what + " " + path_to_utf8(path) + ": " + ec.message());
    }
}

BookResult unchanged(std::uint64_t before) {
    return {BookOutcome::unchanged, before, before, {}};
}

BookResult place_done_job(const PlannedBook& book, bool replace, std::uint64_t before) {
    std::error_code ec;
    const std::uint64_t after = fs::file_size(book.output, ec);
    check(ec, "cannot read the size of", book.output);
    if (after >= before) {
        // The original's bytes stay, as they are at least as small.
        if (replace) {
            fs::remove(book.output, ec);
        } else {
            install_copy(book.input, book.output);
        }
        return unchanged(before);
    }
    if (replace) {
        replace_with_backup(book.input, book.output, book.backup);
    }
    return {BookOutcome::shrunk, before, after, {}};
}

}  // namespace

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

void install_copy(const fs::path& from, const fs::path& to) {
    fs::path temporary = to;
    temporary += ".tmp";
    std::error_code ec;
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    check(ec, "cannot copy to", temporary);
    fs::rename(temporary, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        check(ec, "cannot write", to);
    }
}

void replace_with_backup(const fs::path& original, const fs::path& replacement,
                         const fs::path& backup) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup, ec))) {
        throw std::runtime_error("the backup exists already, and is never overwritten: " +
                                 path_to_utf8(backup));
    }
    fs::create_hard_link(original, backup, ec);
    if (ec) {
        install_copy(original, backup);
    }
    fs::rename(replacement, original, ec);
    check(ec, "cannot replace", original);
}

BookResult place_result(const PlannedBook& book, bool replace, std::uint64_t before,
                        const JobEnd& end, bool stopping) {
    std::error_code ec;
    try {
        if (end.done) {
            return place_done_job(book, replace, before);
        }
        if (end.error == "Interrupted" && stopping) {
            return {BookOutcome::stopped, before, before, {}};
        }
        if (!nothing_to_shrink(end.error)) {
            return {BookOutcome::failed, before, before, end.error};
        }
        if (!replace) {
            install_copy(book.input, book.output);
        }
        return unchanged(before);
    } catch (const std::exception& failure) {
        if (replace) {
            fs::remove(book.output, ec);
        }
        return {BookOutcome::failed, before, before, failure.what()};
    }
}

}  // namespace travik

/*
 * Writes the text log for one failed job. write_error_log makes the folder, gathers the whole text
 * in memory and hands it to write_new_log, which finds a free name and returns the path. The stamp
 * in the name has whole seconds, so collisions are expected and are settled by a numeric suffix.
 * Failures to create the folder or the file reach the caller as exceptions.
 */
#include "shrink/job/failure_log.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>

#include "shrink/platform.h"
#include "shrink/replace.h"
#include "texts/product.h"

namespace travik {

namespace {

std::tm local_time(std::time_t when) {
    std::tm out{};
#ifdef _WIN32
    // The two platforms' functions take their arguments in opposite order; both fill the caller's
    // own struct instead of a shared static one.
    localtime_s(&out, &when);
#else
    localtime_r(&when, &out);
#endif
    return out;
}

std::string format_time(const char* pattern, const std::tm& when) {
    std::array<char, 64> buffer{};
    // strftime returns 0 when the text and its terminator exceed 64 bytes, which gives an empty
    // string; the patterns used here need 15 and 19 characters.
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), pattern, &when);
    return std::string(buffer.data(), length);
}

struct LocalNow {
    std::tm time;
    long microseconds;
};

LocalNow local_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // floor rounds towards the past, so the remainder is from 0 to 999999 microseconds.
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto micros = duration_cast<microseconds>(now - seconds).count();
    return {local_time(system_clock::to_time_t(seconds)), static_cast<long>(micros)};
}

std::string iso_time(const LocalNow& now) {
    std::string out = format_time("%Y-%m-%dT%H:%M:%S", now.time);
    if (now.microseconds != 0) {
        std::array<char, 8> fraction{};
        const auto result =
            std::to_chars(fraction.data(), fraction.data() + fraction.size(), now.microseconds);
        const std::string digits(fraction.data(), result.ptr);
        out += '.';
        // to_chars writes no leading zeros: 42 microseconds become "42", four zeros go before it
        // and the time ends in ".000042". There are at most six digits, so the count cannot go
        // below zero.
        out += std::string(6 - digits.size(), '0');
        out += digits;
    }
    return out;
}

// Two failures in one second must not share a file: the first log is the one that matters. Each
// name is created new, so a name taken meanwhile (or planted as a link) is passed over.
fs::path write_new_log(const fs::path& log_dir, const std::string& stamp, const std::string& text) {
    for (int suffix = 1;; ++suffix) {
        const fs::path path =
            log_dir / path_from_utf8("error_" + stamp +
                                     (suffix == 1 ? "" : "_" + std::to_string(suffix)) + ".log");
        std::optional<NewFile> out;
        try {
            out.emplace(path);
        } catch (const FileError& error) {
            // Only a taken name leads to another try. The names run from no suffix through _2 to
            // _1000; if that last one is taken too, the error is thrown.
            if (error.code() == std::errc::file_exists && suffix < 1000) {
                continue;
            }
            throw std::runtime_error("cannot create the failure log " + path_to_utf8(path) +
                                     ": " + error.code().message());
        }
        try {
            out->write(text);
            out->finish(true);
        } catch (const FileError& error) {
            throw std::runtime_error("cannot write the failure log " + path_to_utf8(path) + ": " +
                                     error.code().message());
        }
        return path;
    }
}

}  // namespace

fs::path default_log_dir() {
    return home_folder() / path_from_utf8(LOG_DIR);
}

fs::path write_error_log(const FailureReport& failure, const fs::path& log_dir) {
    fs::create_directories(log_dir);

    const std::string stamp = format_time("%Y%m%d_%H%M%S", local_now().time);
    const std::string_view nl = line_end();
    std::string text;
    auto line = [&](std::string_view content) {
        text += content;
        text += nl;
    };
    line("Product: " + std::string(PRODUCT_NAME_EN));
    line("Version: " + std::string(VERSION));
    line("Author: " + std::string(AUTHOR));
    line("Time: " + iso_time(local_now()));
    line("System: " + os_description());
    line("");
    line("Failure report:");
    for (const auto& [name, value] : failure.context) {
        line("  " + name + ": " + value);
    }
    line("  Step: " + (failure.stage.empty() ? std::string("(not started)") : failure.stage));
    if (!failure.subject.empty()) {
        line("  Working on: " + failure.subject);
    }
    // The message may span lines; keep the platform's line ends throughout the file.
    std::string message;
    for (const char c : failure.message) {
        // Dropping '\r' makes "a\r\nb" and "a\nb" come out the same, with one line end between a
        // and b.
        if (c == '\n') {
            message += nl;
        } else if (c != '\r') {
            message += c;
        }
    }
    line(failure.kind + ": " + message);

    return write_new_log(log_dir, stamp, text);
}

}  // namespace travik

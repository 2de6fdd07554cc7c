/*
 * Counts libvips warnings as they are logged and turns its error text into single lines. The log
 * handler compares each message with three known formats and raises the matching process-wide
 * atomic counter; comparing two readings of the counters shows whether a warning came in between.
 * Nothing is counted until watch_library_warnings has installed the handler.
 */
#include "shrink/picture/library_errors.h"

#include <atomic>
#include <utility>

#include "shrink/printable.h"

namespace travik {

namespace {

std::atomic<std::uint64_t> memory_warnings{0};
std::atomic<std::uint64_t> tile_warnings{0};
std::atomic<std::uint64_t> damage_warnings{0};

// libvips' message catalogue, where its warnings may have been translated.
std::string& text_domain() {
    static std::string domain;
    return domain;
}

// Whether message is the warning of this format: its text up to the first conversion, in
// English or as translated.
bool is_warning(std::string_view message, const char* format) {
    // The fixed text ends at the first conversion, so "error in tile %d x %d" is compared as
    // "error in tile ". An empty pattern is refused because every message starts with it.
    auto matches = [&](std::string_view pattern) {
        pattern = pattern.substr(0, pattern.find('%'));
        return !pattern.empty() && message.starts_with(pattern);
    };
    return matches(format) || matches(g_dgettext(text_domain().c_str(), format));
}

bool quiet_warnings() {
    // libvips' own switch for hiding its warnings, kept as it was.
    static const bool quiet = g_getenv("VIPS_WARNING") != nullptr;
    return quiet;
}

void on_library_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const std::string_view text = message != nullptr ? message : "";
    if (is_warning(text, "out of memory --- size == %dMB")) {
        memory_warnings.fetch_add(1);
    } else if (is_warning(text, "error in tile %d x %d")) {
        tile_warnings.fetch_add(1);
    } else if (is_warning(text, "read gave %ld warnings")) {
        damage_warnings.fetch_add(1);
    }
    if (!quiet_warnings()) {
        g_log_default_handler(domain, level, message, nullptr);
    }
}

}  // namespace

void watch_library_warnings() {
    // The catalogue name is stored before the handler is installed, because the handler reads it
    // without a lock on whichever thread logs.
    text_domain() =
        "vips" + std::to_string(vips_version(0)) + "." + std::to_string(vips_version(1));
    quiet_warnings();
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING), on_library_warning,
                      nullptr);
}

LibraryWarnings library_warnings() {
    return {memory_warnings.load(), tile_warnings.load(), damage_warnings.load()};
}

LibraryGate& library_gate() {
    static LibraryGate gate;
    return gate;
}

std::string one_line(std::string text) {
    text = trim_line_ends(std::move(text));
    std::string out;
    out.reserve(text.size());
    // A break inside the text becomes one separator whether or not it has a carriage return:
    // "a\r\nb" gives "a; b".
    for (char c : text) {
        if (c == '\n') {
            out += "; ";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

std::string take_library_error() {
    char* text = vips_error_buffer_copy();
    std::string message = one_line(text != nullptr ? text : "");
    g_free(text);
    return message;
}

}  // namespace travik

// travik-cli's command line read into options, before any file is looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texts/texts.h"

namespace travik::cli {

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

// A wrong command line or a check before work that failed; reported with exit status 2.
struct UsageError {
    std::string message;
};

struct Options {
    std::vector<std::string> positional;
    std::optional<std::string> max_width;
    std::optional<std::string> max_height;
    std::optional<std::string> threads;
    std::optional<std::string> jobs;
    std::optional<std::string> png_palette;  // set by --png-palette, the quality after "="
    std::optional<std::string> ppi;          // --ppi: size pictures as shown at N pixels per inch
    std::optional<std::string> target_size;  // --target-size: the largest output, such as 10MB
    Language language = Language::en;
    bool json = false;
    bool help = false;
    bool version = false;
    // Many workbooks:
    std::optional<std::string> output_dir;
    std::optional<std::string> suffix;
    bool in_place = false;
    std::optional<std::string> backup_suffix;  // set by --backup, ".bak" unless given
    bool recursive = false;
    bool preserve_time = false;
    bool dry_run = false;
    bool quiet = false;

    // Whether the command asks for the form with many inputs.
    bool batch() const { return output_dir.has_value() || in_place; }
};

// Reads the arguments after the program's name; throws UsageError.
Options parse_arguments(const std::vector<std::string>& args);

// A whole number written with the digits 0 to 9 only, for counts such as --threads.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// The --help text.
std::string_view help_text();

}  // namespace travik::cli

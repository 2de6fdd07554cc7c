/*
 * Turns the command line of travik-cli into an Options value and holds the help text.
 * parse_arguments walks a cursor over the list and sends each argument to the positionals, the
 * short-option reader or the long-option reader. A reader that needs a separate value moves the
 * cursor onto it, and the main loop then steps past it. Numeric values stay as text in Options;
 * parse_whole_number is a strict converter that the parser itself does not call. A mistake found
 * while parsing leaves as a UsageError, so a caller gets either a complete Options or none.
 */
#include "cli/arguments.h"
#include "shrink/picture/image.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <system_error>
#include <utility>

namespace travik::cli {

namespace {

// A raw string, so quotes, line breaks and sequences such as \xHH are printed exactly as typed; a
// closing parenthesis directly followed by a double quote would end it early. The option names are
// repeated here by hand and have to be kept in step with the readers below.
constexpr std::string_view HELP =
    R"(Usage: travik-cli INPUT OUTPUT --max-width W --max-height H [options]
       travik-cli INPUT... --output-dir DIR --max-width W --max-height H [options]
       travik-cli INPUT... --in-place [--backup[=SUFFIX]] --max-width W --max-height H [options]

Makes Excel workbooks smaller by downsizing the pictures inside them. An input is only read
unless --in-place is given; an output is written only when its whole job has succeeded, and
replaced in one step.

  INPUT                 a workbook to shrink (.xlsx, .xlsm, .xltx or .xltm); with --output-dir
                        or --in-place also a folder, whose workbooks are taken
  OUTPUT                the workbook to write; it must differ from INPUT
  --max-width W         largest picture width in pixels, a whole number above 100
  --max-height H        largest picture height in pixels, a whole number above 100
  --lang LANG           language of the log lines and the summary: en (default), zh_CN or zh_TW
  --json                print one JSON object per job message instead of text
  --threads N           workers for the pictures and the packing, 1 to 1024 (default: one
                        per core); 1 does every step one after another. The output and the
                        messages are the same whatever N is
  --ppi N               size each picture for where the workbook shows it, at N pixels per
                        inch (a whole number from 50 to 600: 96 screen and e-mail, 150 web,
                        220 print, 330 high quality); W x H stays the cap, and a picture
                        whose shown size cannot be trusted is sized by W x H alone
  --target-size SIZE    make each output fit in SIZE: a number with B, KB, MB or GB, in units
                        of 1024 (binary: 1 MB = 1048576 bytes), such as 10MB, 7.3MB or 500KB.
                        The box W x H (and --ppi) is the start and the largest sizing; it is
                        scaled down as far as needed, in a few full passes, to no less than
                        640 pixels on the largest picture's longer side; only there are JPEG
                        and WebP pictures stored at quality 80 and then 70. A target that
                        cannot be met fails the job (exit 1) and writes nothing. For e-mail,
                        allow for base64: a 10 MB mail limit fits a file of about 7.3 MB
  --png-palette[=Q]     store re-encoded PNG pictures as 8-bit palette PNGs of quality Q, 1 to
                        100 (default 90), and try PNGs that already fit too; a picture the
                        palette would spoil (below 38 dB) is kept lossless. Off by default
  --help                show this help and exit
  --version             show the version and exit

Many workbooks (with --output-dir or --in-place):
  --output-dir DIR      write each workbook into the existing folder DIR under its own name,
                        below a folder INPUT with its sub-folder path (folders are made)
  --suffix TEXT         with --output-dir: insert TEXT before each output's extension
  --in-place            replace each input with its smaller version; an input that would not
                        become smaller is left untouched
  --backup[=SUFFIX]     with --in-place: first keep the original as INPUT.bak (or INPUT
                        followed by SUFFIX); an existing backup is never overwritten
  -r, --recursive       take the workbooks of a folder INPUT from its sub-folders too
  -p, --preserve-time   give each output (and each replaced input) its input's modification time
  -n, --dry-run         do all the work in a temporary folder and report what each workbook
                        would become; nothing is written, made or replaced
  -q, --quiet           print only failures and the total line
  -j, --jobs N          workbooks side by side, 1 to 1024 or "auto" (default 1); the cores are
                        shared among them, and the lines still come in input order

Pictures larger than W x H (BMP, JPEG, PNG, TIFF, WebP in xl/media) are scaled to fit with
their proportions kept and stored again in their own format, when that makes them smaller.
With --ppi, a picture is scaled to the size it is shown at in the sheets (its largest use),
never enlarged, and its line ends with that size, such as (shown 8.0 × 6.0 cm).
Everything else in the workbook is copied unchanged. With --target-size, the lines are those
of the pass that was kept, then what it reached: Target 10.00 MB: 9.61 MB (box 1180×885).

Text output: one line per picture and then the summary on standard output, a progress bar on
standard error when it is a terminal, and the failure text on standard error. With many
workbooks: one line per workbook ("Book.xlsx: 3.10 MB → 472.57 KB", "unchanged" when there
was nothing to shrink, ", 2 pictures failed" when some could not be shrunk) and a total line;
failures, and folders that could not be read, on standard error. Control characters and bytes
that are not UTF-8 in names are shown as \xHH.

JSON output (--json), one object per line, strings in UTF-8 (a byte of a name that is not UTF-8
is written \udcXX, XX its value in hex, as Python's "surrogateescape" reads it back):
  {"kind":"total","count":N}            the number of pictures, first
  {"kind":"log","line":"..."}           one picture's line
  {"kind":"progress","index":i,"total":N}
  {"kind":"sizes","summary":"..."}      the summary, after the output was written
  {"kind":"done","output":"..."}        the output path, last on success
  {"kind":"error","message":"..."}      the failure and its log's path, last on failure
With --target-size, right before "done" or "error":
  {"kind":"target","target":T,"met":true,"size":S,"max_width":W,"max_height":H,"ppi":P,
   "quality":Q,"passes":N}              sizes in bytes; the box reached, "ppi" with --ppi,
                                        "quality" only when JPEG and WebP went below 90
  {"kind":"target","target":T,"met":false,"passes":N,"reason":"..."}
                                        why it was not met (the failure without its log)
With many workbooks every one of these also has "file" (the input), and there are more:
  {"kind":"unreadable_folder","folder":"...","message":"..."}
                                        first, for each sub-folder that could not be read
  {"kind":"file_done","file":"...","output":"...","outcome":"shrunk","before":B,"after":A,
   "failed_pictures":P}                 per workbook; outcome shrunk, unchanged or failed
  {"kind":"batch","workbooks":M,"shrunk":S,"unchanged":U,"failed":F,"failed_pictures":P,
   "before":B,"after":A}                last; sizes in bytes; "unreadable_folders":N when any

A failed job writes a failure log into the folder TravikLogs in your home folder (a dry run
keeps it in its temporary folder, which it removes).

Examples:
  travik-cli Report.xlsx Report_small.xlsx --max-width 1600 --max-height 1200
  travik-cli -r Reports --output-dir Small --max-width 1600 --max-height 1200 -j auto
  travik-cli Report.xlsx Report_mail.xlsx --max-width 1600 --max-height 1200 --target-size 7.3MB
  travik-cli *.xlsx --in-place --backup --max-width 1920 --max-height 1080 -p
  travik-cli -n -r Reports --in-place --max-width 1600 --max-height 1200

Exit status: 0 when every workbook was written (or left unchanged), 1 when a job failed (with
many workbooks also when a picture or the reading of a folder failed), 2 when the arguments
are wrong or a check before work failed (nothing is read or written then), 128 + the signal's
number when stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT (130 for Ctrl+C; every output is
then as it was before or complete). A reader of standard output that goes away ends the
report, not the jobs.
)";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view help_text() {
    return HELP;
}

// Accepts decimal digits and nothing else: no sign, space, unit or empty text. Leading zeros are
// allowed, so "007" gives 7. A caller sees nullopt both for malformed text and for a number too
// large, and has to check any narrower range itself.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    // Needed before from_chars, which would take "-5" as a number and stop quietly at the x of
    // "12x". An empty text needs its own test because all_of is true for an empty range.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // With digits assured, this catches overflow: 9223372036854775807 passes and one more is
    // refused.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

namespace {

// The arguments still to read, and the one being read.
class ArgumentCursor {
  public:
    // Keeps a reference and not a copy, so the vector must outlive the cursor and stay unchanged
    // while it is in use.
    explicit ArgumentCursor(const std::vector<std::string>& args) : args_(args) {}

    bool at_end() const { return index_ >= args_.size(); }
    // Only valid while at_end() is false. The reference is to the element in the vector, so it
    // still names the option after take_next() has moved on to its value.
    const std::string& current() const { return args_[index_]; }
    void advance() { ++index_; }

    // The argument after the current one, taken as an option's value.
    std::optional<std::string> take_next() {
        // With nothing left the index stays where it is, and the caller decides what to report.
        if (index_ + 1 >= args_.size()) {
            return std::nullopt;
        }
        // Leaves the cursor on the value, so the advance() in the main loop goes to the argument
        // after it. The value is taken whatever it looks like: "--suffix --json" makes "--json"
        // the suffix.
        return args_[++index_];
    }

  private:
    const std::vector<std::string>& args_;
    std::size_t index_ = 0;
};

// Short options: flags may be bundled (-rnq); -j takes the rest or the next argument.
void read_short_options(ArgumentCursor& cursor, Options& out) {
    const std::string& arg = cursor.current();
    // Starts after the dash. parse_arguments sends only arguments of at least two characters whose
    // second is not a dash, so there is at least one letter to read.
    for (std::size_t k = 1; k < arg.size(); ++k) {
        const char flag = arg[k];
        if (flag == 'r') {
            out.recursive = true;
        } else if (flag == 'p') {
            out.preserve_time = true;
        } else if (flag == 'n') {
            out.dry_run = true;
        } else if (flag == 'q') {
            out.quiet = true;
        } else if (flag == 'h') {
            out.help = true;
        } else if (flag == 'j') {
            // Whatever follows the j in the same argument is its value, so "-rj4" sets recursive
            // and jobs "4", while "-jr" sets jobs to "r" and leaves recursive alone. Only a j at
            // the very end looks at the next argument.
            if (k + 1 < arg.size()) {
                out.jobs = arg.substr(k + 1);
            } else if (std::optional<std::string> next = cursor.take_next()) {
                out.jobs = std::move(*next);
            } else {
                throw UsageError{"-j needs a value"};
            }
            // The rest of the argument was the value; going on would read its characters as flags.
            return;
        } else {
            // Flags earlier in the bundle are already set by now, but the exception leaves
            // parse_arguments and its Options is dropped.
            throw UsageError{"unknown option -" + std::string(1, flag)};
        }
    }
}

// A long option without a value of its own; throws UsageError for an unknown name.
void read_long_flag(const std::string& name, const std::optional<std::string>& inline_value,
                    Options& out) {
    // Maps each name to the field it switches on. The table is built on every call because the
    // pointers lead into the Options passed in.
    const std::pair<std::string_view, bool*> flags[] = {
        {"--json", &out.json},           {"--help", &out.help},
        {"--version", &out.version},     {"--in-place", &out.in_place},
        {"--recursive", &out.recursive}, {"--preserve-time", &out.preserve_time},
        {"--dry-run", &out.dry_run},     {"--quiet", &out.quiet},
    };
    const auto flag = std::find_if(std::begin(flags), std::end(flags),
                                   [&](const auto& entry) { return entry.first == name; });
    if (flag == std::end(flags)) {
        throw UsageError{"unknown option " + name};
    }
    // Comes after the name check, so "--nonsense=1" is reported as unknown. An empty value counts
    // too: "--json=" is refused just like "--json=1".
    if (inline_value) {
        throw UsageError{name + " takes no value"};
    }
    *flag->second = true;
}

// The language is checked while parsing, unlike the numeric options, so a wrong code fails here
// and Options only ever receives a known Language from this option.
Language language_option(const std::string& code) {
    const std::optional<Language> language = language_from_code(code);
    if (!language) {
        throw UsageError{"--lang must be en, zh_CN or zh_TW, not \"" + code + "\""};
    }
    return *language;
}

// "--name", "--name=value" or "--name value".
void read_long_option(ArgumentCursor& cursor, Options& out) {
    const std::string& arg = cursor.current();
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first equals sign only, so "--suffix=a=b" has the value "a=b". "--suffix="
    // gives an empty value that counts as present, and the next argument is then not taken.
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
    }
    // Calling this can move the cursor, so a branch must call it once at most, and only after the
    // name has matched. Calling it up front would make a plain flag such as --json swallow the
    // argument behind it.
    auto value = [&]() -> std::string {
        if (inline_value) {
            return *inline_value;
        }
        std::optional<std::string> next = cursor.take_next();
        if (!next) {
            throw UsageError{name + " needs a value"};
        }
        return std::move(*next);
    };
    // Each value replaces an earlier one, so the last of a repeated option wins. The text is
    // stored as given, and "--max-width abc" gets through this function without an error.
    if (name == "--max-width") {
        out.max_width = value();
    } else if (name == "--max-height") {
        out.max_height = value();
    } else if (name == "--threads") {
        out.threads = value();
    } else if (name == "--jobs") {
        out.jobs = value();
    } else if (name == "--lang") {
        out.language = language_option(value());
    } else if (name == "--output-dir") {
        out.output_dir = value();
    } else if (name == "--suffix") {
        out.suffix = value();
    } else if (name == "--ppi") {
        out.ppi = value();
    } else if (name == "--target-size") {
        out.target_size = value();
    } else if (name == "--png-palette") {
        // The quality only after "=", like --backup, so a following input stays an input.
        out.png_palette = inline_value.value_or(std::to_string(PNG_PALETTE_DEFAULT_QUALITY));
    } else if (name == "--backup") {
        // The suffix only after "=", so that "--backup Book.xlsx" keeps Book.xlsx an input.
        out.backup_suffix = inline_value.value_or(".bak");
    } else {
        // Every name not matched above ends up here, already cut at the equals sign, so error
        // messages show the bare option name.
        read_long_flag(name, inline_value, out);
    }
}

}  // namespace

// Reads the arguments without the program name, since the first element is treated like any other.
// Whether options fit together, or a needed one is missing, is not looked at here. A help or
// version flag does not stop the reading, so a wrong option after "--help" still throws.
Options parse_arguments(const std::vector<std::string>& args) {
    Options out;
    bool options_done = false;
    for (ArgumentCursor cursor(args); !cursor.at_end(); cursor.advance()) {
        const std::string& arg = cursor.current();
        // A lone "-" and an empty argument count as positionals, as does everything after "--".
        // The length test also guards the look at arg[1] below.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
        } else if (arg == "--") {
            // The first "--" is only a marker and is not stored. A second one is kept as a
            // positional, and so is a file name such as "-r.xlsx" that comes after the marker.
            options_done = true;
        } else if (arg[1] != '-') {
            read_short_options(cursor, out);
        } else {
            read_long_option(cursor, out);
        }
    }
    return out;
}

}  // namespace travik::cli

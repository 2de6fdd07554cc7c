// travik-cli: the shrink job from a terminal or a script, with the window's checks before it.
#include <vips/vips.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "shrink/image.h"
#include "shrink/job.h"
#include "shrink/platform.h"
#include "texts/product.h"
#include "texts/texts.h"

namespace travik {
namespace {

constexpr std::string_view HELP =
    R"(Usage: travik-cli INPUT OUTPUT --max-width W --max-height H [options]

Makes an Excel workbook smaller by downsizing the pictures inside it. INPUT is only read;
OUTPUT is written only when the whole job has succeeded, and replaced in one step.

  INPUT                 the workbook to shrink (.xlsx, .xlsm, .xltx or .xltm)
  OUTPUT                the workbook to write; it must differ from INPUT
  --max-width W         largest picture width in pixels, a whole number above 100
  --max-height H        largest picture height in pixels, a whole number above 100
  --lang LANG           language of the log lines and the summary: en (default), zh_CN or zh_TW
  --json                print one JSON object per job message instead of text
  --threads N           workers for the pictures and the packing, 1 to 1024 (default: one
                        per core); 1 does every step one after another. The output and the
                        messages are the same whatever N is
  --help                show this help and exit
  --version             show the version and exit

Pictures larger than W x H (BMP, JPEG, PNG, TIFF, WebP in xl/media) are scaled to fit with
their proportions kept and stored again in their own format, when that makes them smaller.
Everything else in the workbook is copied unchanged.

Text output: one line per picture and then the summary on standard output, a progress bar on
standard error when it is a terminal, and the failure text on standard error.

JSON output (--json), one object per line, strings in UTF-8:
  {"kind":"total","count":N}            the number of pictures, first
  {"kind":"log","line":"..."}           one picture's line
  {"kind":"progress","index":i,"total":N}
  {"kind":"sizes","summary":"..."}      the summary, after the output was written
  {"kind":"done","output":"..."}        the output path, last on success
  {"kind":"error","message":"..."}      the failure and its log's path, last on failure

A failed job writes a failure log into the folder TravikLogs in your home folder.

Exit status: 0 when the workbook was written, 1 when the job failed, 2 when the arguments
are wrong (nothing is read or written then).
)";

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct UsageError {
    std::string message;
};

struct Options {
    std::vector<std::string> positional;
    std::optional<std::string> max_width;
    std::optional<std::string> max_height;
    std::optional<std::string> threads;
    Language language = Language::en;
    bool json = false;
    bool help = false;
    bool version = false;
};

Options parse_arguments(const std::vector<std::string>& args) {
    Options out;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (const std::size_t eq = arg.find('=');
            eq != std::string::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 >= args.size()) {
                throw UsageError{name + " needs a value"};
            }
            return args[++i];
        };
        auto no_value = [&] {
            if (inline_value) {
                throw UsageError{name + " takes no value"};
            }
        };
        if (name == "--max-width") {
            out.max_width = value();
        } else if (name == "--max-height") {
            out.max_height = value();
        } else if (name == "--threads") {
            out.threads = value();
        } else if (name == "--lang") {
            const std::string code = value();
            const std::optional<Language> language = language_from_code(code);
            if (!language) {
                throw UsageError{"--lang must be en, zh_CN or zh_TW, not \"" + code + "\""};
            }
            out.language = *language;
        } else if (name == "--json") {
            no_value();
            out.json = true;
        } else if (name == "--help" || name == "-h") {
            no_value();
            out.help = true;
        } else if (name == "--version") {
            no_value();
            out.version = true;
        } else {
            throw UsageError{"unknown option " + name};
        }
    }
    return out;
}

// A whole number written with the digits 0 to 9 only, as a terminal user types it.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t parse_size(const std::optional<std::string>& text, std::string_view option) {
    if (!text) {
        throw UsageError{std::string(option) + " is required"};
    }
    const std::optional<std::int64_t> value = parse_whole_number(*text);
    if (!value || *value <= 100) {
        throw UsageError{std::string(option) + " must be a whole number above 100, not \"" + *text +
                         "\""};
    }
    return *value;
}

// The job's arguments after the same checks the window makes before it starts a job.
JobArgs validated_job(const Options& options) {
    if (options.positional.size() != 2) {
        throw UsageError{options.positional.size() < 2 ? "expected INPUT and OUTPUT"
                                                       : "expected only INPUT and OUTPUT, got \"" +
                                                             options.positional[2] + "\" as well"};
    }
    JobArgs job;
    const std::string input_text = normalise_path_text(options.positional[0]);
    const std::string output_text = normalise_path_text(options.positional[1]);
    job.input = path_from_utf8(input_text);
    job.output = path_from_utf8(output_text);

    std::error_code ec;
    if (!fs::is_regular_file(job.input, ec)) {
        throw UsageError{(fs::exists(job.input, ec) ? "the input is not a file: "
                                                    : "the input file does not exist: ") +
                         input_text};
    }
    if (!is_supported_workbook(job.input)) {
        throw UsageError{"the input is not an Excel workbook (.xlsx, .xlsm, .xltx or .xltm): " +
                         input_text};
    }
    if (output_text.empty()) {
        throw UsageError{"the output path is empty"};
    }
    if (same_path_names(resolve_path(job.input), resolve_path(job.output))) {
        throw UsageError{"the output file must differ from the input file"};
    }
    job.max_width = parse_size(options.max_width, "--max-width");
    job.max_height = parse_size(options.max_height, "--max-height");
    return job;
}

JobOptions job_options(const Options& options) {
    JobOptions out;
    if (options.threads) {
        const std::optional<std::int64_t> value = parse_whole_number(*options.threads);
        if (!value || *value < 1 || *value > 1024) {
            throw UsageError{"--threads must be a whole number from 1 to 1024, not \"" +
                             *options.threads + "\""};
        }
        out.threads = static_cast<unsigned>(*value);
    }
    return out;
}

// A JSON string literal. Bytes that are not UTF-8 (a hostile member name, say) become U+FFFD so
// that every line stays valid JSON.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        static constexpr char HEX[] = "0123456789abcdef";
                        out += "\\u00";
                        out += HEX[c >> 4];
                        out += HEX[c & 0x0F];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // The length and the smallest code point of each lead byte, per RFC 3629.
        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1Fu;
            smallest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0Fu;
            smallest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07u;
            smallest = 0x10000;
        }
        bool valid = length != 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = bytes[i + k];
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        valid =
            valid && code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string json_line(const JobMessage& m) {
    const std::string kind = "{\"kind\":" + json_string(m.kind);
    if (m.kind == "total") {
        return kind + ",\"count\":" + std::to_string(m.count) + "}";
    }
    if (m.kind == "progress") {
        return kind + ",\"index\":" + std::to_string(m.index) +
               ",\"total\":" + std::to_string(m.count) + "}";
    }
    std::string_view field = "message";
    if (m.kind == "log") {
        field = "line";
    } else if (m.kind == "sizes") {
        field = "summary";
    } else if (m.kind == "done") {
        field = "output";
    }
    return kind + ",\"" + std::string(field) + "\":" + json_string(m.text) + "}";
}

bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

void print_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// A one-line bar redrawn in place on a terminal's standard error.
class ProgressBar {
  public:
    explicit ProgressBar(bool enabled) : enabled_(enabled) {}

    void show(std::size_t index, std::size_t total) {
        if (!enabled_ || total == 0) {
            return;
        }
        constexpr std::size_t WIDTH = 30;
        const std::size_t filled = index * WIDTH / total;
        std::string bar = "\r[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') +
                          "] " + std::to_string(index) + "/" + std::to_string(total);
        width_ = bar.size() - 1;
        std::fputs(bar.c_str(), stderr);
        std::fflush(stderr);
    }

    // Clears the bar so that a line written to the same terminal starts at its left edge.
    void clear() {
        if (width_ == 0) {
            return;
        }
        std::fputs(("\r" + std::string(width_, ' ') + "\r").c_str(), stderr);
        std::fflush(stderr);
        width_ = 0;
    }

  private:
    bool enabled_;
    std::size_t width_ = 0;
};

int run(const std::vector<std::string>& args) {
    Options options;
    JobArgs job;
    JobOptions run_options;
    try {
        options = parse_arguments(args);
        if (options.help) {
            std::fwrite(HELP.data(), 1, HELP.size(), stdout);
            return EXIT_DONE;
        }
        if (options.version) {
            print_line(stdout, "travik-cli " + std::string(VERSION));
            return EXIT_DONE;
        }
        job = validated_job(options);
        run_options = job_options(options);
    } catch (const UsageError& error) {
        print_line(stderr, "travik-cli: " + error.message);
        print_line(stderr, "Try 'travik-cli --help' for more information.");
        return EXIT_USAGE;
    }

    set_current_language(options.language);
    init_image_library();
#ifdef SIGPIPE
    // A reader that goes away (travik-cli ... | head -1) must not kill the job halfway: it
    // finishes, removes its temporary folder and still replaces the output in one step.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    JobQueue queue;
    std::thread worker([&] {
        process_excel(job, queue, {}, run_options);
        // libvips keeps per-thread buffers; this worker is about to end.
        vips_thread_shutdown();
    });

    ProgressBar bar(!options.json && stderr_is_terminal());
    int status = -1;
    while (status < 0) {
        while (std::optional<JobMessage> m = queue.try_take()) {
            if (options.json) {
                print_line(stdout, json_line(*m));
            } else if (m->kind == "total") {
                bar.show(0, m->count);
            } else if (m->kind == "progress") {
                bar.show(m->index, m->count);
            } else if (m->kind == "log" || m->kind == "sizes") {
                bar.clear();
                print_line(stdout, m->text);
            } else if (m->kind == "error") {
                bar.clear();
                print_line(stderr, m->text);
            } else {
                bar.clear();
            }
            if (m->kind == "done") {
                status = EXIT_DONE;
            } else if (m->kind == "error") {
                status = EXIT_FAILED;
            }
        }
        if (status < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    worker.join();
    return status;
}

}  // namespace
}  // namespace travik

#ifdef _WIN32
// wmain: the narrow argv of Windows is in the ANSI code page, which cannot hold every file name.
int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(travik::path_to_utf8(std::filesystem::path(argv[i])));
    }
    return travik::run(args);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return travik::run(args);
}
#endif

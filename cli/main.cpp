// travik-cli: the shrink job from a terminal or a script, with the window's checks before it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/batch.h"
#include "cli/checks.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/report.h"
#include "cli/single.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "texts/product.h"
#include "texts/texts.h"

namespace travik::cli {
namespace {

// Options of the form with many inputs make no sense with INPUT OUTPUT; each names what it needs.
void refuse_batch_only_options(const Options& options) {
    struct BatchOnly {
        bool given;
        std::string_view name;
        std::string_view needs;
    };
    constexpr std::string_view EITHER = "--output-dir or --in-place";
    const BatchOnly batch_only[] = {
        {options.recursive, "--recursive", EITHER},
        {options.dry_run, "--dry-run", EITHER},
        {options.quiet, "--quiet", EITHER},
        {options.jobs.has_value(), "--jobs", EITHER},
        {options.suffix.has_value(), "--suffix", "--output-dir"},
        {options.backup_suffix.has_value(), "--backup", "--in-place"},
    };
    for (const BatchOnly& option : batch_only) {
        if (option.given) {
            throw UsageError{std::string(option.name) + " needs " + std::string(option.needs)};
        }
    }
}

int run(const std::vector<std::string>& args) {
    Options options;
    BatchPlan plan;
    JobArgs job;
    JobOptions run_options;
    std::uint64_t target = 0;
    try {
        options = parse_arguments(args);
        if (options.help) {
            out_stream().write(help_text());
            return EXIT_DONE;
        }
        if (options.version) {
            out_stream().line("travik-cli " + std::string(VERSION));
            return EXIT_DONE;
        }
        if (options.batch()) {
            plan = plan_batch(options);
        } else {
            refuse_batch_only_options(options);
            job = validated_single_job(options);
            run_options = job_options(options);
            target = target_option(options);
        }
    } catch (const UsageError& error) {
        print_error(error.message);
        err_stream().line("Try 'travik-cli --help' for more information.");
        return EXIT_USAGE;
    }

    // Before the image library starts, which takes a moment: an interrupt from then on is clean.
    install_interrupt_handlers();
    set_current_language(options.language);
    keep_library_warnings_off_standard_error();
    init_image_library();
    const int status = options.batch() ? run_batch(options, std::move(plan))
                                       : run_single(options, job, run_options, target);
    // Both have removed their run folders by now: a closing console may end the process. A
    // signal that came after the work was reported done changes nothing: each run returned the
    // interrupted status itself if it saw the signal in time.
    if (interrupted()) {
        interrupt_handled();
    }
    return status;
}

}  // namespace
}  // namespace travik::cli

#ifdef _WIN32
// wmain: the narrow argv of Windows is in the ANSI code page, which cannot hold every file name.
int wmain(int argc, wchar_t** argv) {
    travik::ensure_standard_streams_open();
    // The console's own code page comes back at the exit (and at a second Ctrl+C).
    const travik::cli::Utf8ConsoleOutput utf8_output;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(travik::path_to_utf8(std::filesystem::path(argv[i])));
    }
    return travik::cli::run(args);
}
#else
int main(int argc, char** argv) {
    // First of all: a closed standard stream's number must not go to a file the job writes.
    travik::ensure_standard_streams_open();
    std::vector<std::string> args(argv + 1, argv + argc);
    return travik::cli::run(args);
}
#endif

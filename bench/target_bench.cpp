// The target size on the benchmark workbooks: for three targets each, the passes made, the time
// against one ordinary run, the size reached against the target and the sizing that reached it.
//
//   target_bench [--workbook photos|screenshots|report|all] [--count N] [--threads N]
//
// photos: 24 JPEG photographs from 4000x3000 to 6000x4000; screenshots: 40 PNG screenshots;
// report: 12 mixed pictures beside a 10 MB worksheet (bench/workbooks.h), each from a
// 1600x1200 box. The targets leave the pictures 70 %, 40 % and 15 % of what they take in the
// ordinary run's output, so that one needs a little scaling, one much and one comes near the
// floor. --count makes smaller photo and
// screenshot workbooks for a quick run; --threads (4 unless told) is the job's workers.
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/workbooks.h"
#include "shrink/job/human_size.h"
#include "shrink/picture/image.h"
#include "shrink/target/members.h"
#include "shrink/target/target.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace {

namespace fs = std::filesystem;
using travik::JobArgs;
using travik::JobOptions;
using travik::JobQueue;
using travik::TargetResult;
using travik::bench::Workbook;

// Shares of what the pictures take in the ordinary run's output, on top of the rest.
constexpr double TARGET_SHARES[] = {0.70, 0.40, 0.15};

// What the members other than the pictures take in an output.
std::uint64_t fixed_part(const fs::path& output) {
    std::uint64_t pictures = 0;
    for (const travik::MemberSize& member : travik::member_sizes(output)) {
        pictures += travik::is_shrinkable_member(member.name) ? member.compressed : 0;
    }
    return fs::file_size(output) - pictures;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// The last message of a job: "done", or its "error".
travik::JobMessage last_message(JobQueue& queue) {
    travik::JobMessage last;
    while (std::optional<travik::JobMessage> m = queue.try_take()) {
        last = std::move(*m);
    }
    return last;
}

void bench_workbook(const Workbook& book, const fs::path& scratch, const JobOptions& options) {
    const fs::path output = scratch / "out.xlsx";
    const travik::JobPlaces places{scratch / "logs", scratch / "tmp"};
    fs::create_directories(places.temp_dir);
    const JobArgs ordinary_args{book.path, output, 1600, 1200, 0};
    JobQueue queue;
    auto started = Clock::now();
    travik::process_excel(ordinary_args, queue, places, options);
    const double ordinary_seconds = seconds_since(started);
    if (last_message(queue).kind != "done") {
        std::printf("%s: the ordinary run failed\n", book.name.c_str());
        return;
    }
    const std::uint64_t ordinary = fs::file_size(output);
    const std::uint64_t fixed = fixed_part(output);
    std::printf("\n%s (%s): input %s, ordinary run %s (%s not pictures) in %.2f s\n",
                book.name.c_str(), book.description.c_str(),
                travik::human_size(fs::file_size(book.path)).c_str(),
                travik::human_size(ordinary).c_str(), travik::human_size(fixed).c_str(),
                ordinary_seconds);
    std::printf("  %-12s %6s %8s %9s %12s %8s  %s\n", "target", "passes", "time", "x ordinary",
                "reached", "of target", "sizing");
    for (const double share : TARGET_SHARES) {
        const auto target =
            fixed + static_cast<std::uint64_t>(share * static_cast<double>(ordinary - fixed));
        fs::remove(output);
        started = Clock::now();
        std::string passes;
        travik::TargetOptions watch;
        watch.on_pass = [&](double factor, unsigned quality, std::uint64_t size, double predicted) {
            char line[160];
            std::snprintf(line, sizeof line, "      pass: factor %.3f, quality %u: %s (predicted %s)\n",
                          factor, quality, travik::human_size(size).c_str(),
                          travik::human_size(static_cast<std::uint64_t>(predicted)).c_str());
            passes += line;
        };
        const TargetResult result =
            travik::process_to_target(ordinary_args, target, queue, places, options, watch);
        const double seconds = seconds_since(started);
        const travik::JobMessage last = last_message(queue);
        if (!result.met) {
            std::printf("  %-12s not met: %s\n", travik::human_size(target).c_str(),
                        last.text.substr(0, last.text.find('\n')).c_str());
        } else {
            std::printf("  %-12s %6u %7.2fs %9.2fx %12s %7.1f%%  %s\n",
                        travik::human_size(target).c_str(), result.passes, seconds,
                        seconds / ordinary_seconds, travik::human_size(result.size).c_str(),
                        100.0 * static_cast<double>(result.size) / static_cast<double>(target),
                        travik::sizing_text(result).c_str());
        }
        std::printf("%s", passes.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    travik::init_image_library();
    travik::set_current_language(travik::Language::en);
    std::string kind = "all";
    std::size_t count = 0;
    JobOptions options;
    options.threads = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--workbook") {
            kind = argv[i + 1];
        } else if (name == "--count") {
            count = static_cast<std::size_t>(std::atoi(argv[i + 1]));
        } else if (name == "--threads") {
            options.threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        }
    }
    const travik::testing::ScratchDir scratch;
    std::printf("target_bench: %u workers, box 1600x1200\n", options.threads);
    for (const std::string which : {"photos", "screenshots", "report"}) {
        if (kind != "all" && kind != which) {
            continue;
        }
        const fs::path folder = scratch.path() / which;
        fs::create_directories(folder);
        const Workbook book =
            which == "report"
                ? travik::bench::make_report(folder)
                : travik::bench::make_workbook(which, count != 0 ? count : (which == "photos" ? 24 : 40),
                                               folder);
        bench_workbook(book, folder, options);
    }
    return 0;
}

// The whole shrink job on generated workbooks, one worker against the automatic setting: wall
// time, CPU time, peak resident memory, time per stage and the output's size against packing
// with zlib level 9 one member after another.
//
//   job_bench [--workbook photos|screenshots|report|mixed|all] [--rounds N] [--count N]
//             [--max-width W] [--max-height H]
//   job_bench --input FILE.xlsx [--threads N] [--label TEXT] [--zlib-size]
//
// photos: 24 JPEG photographs from 4000x3000 to 6000x4000; screenshots: 40 PNG screenshots from
// 1920x1080 to 3840x2160; report: 12 mixed pictures beside a 10 MB worksheet; mixed: 120 photos
// with 40 screenshots among them (every fourth picture); all at 1600x1200 unless told otherwise.
// Each run also prints the progress gap: the longest wait between two "progress" messages (or
// before the first), set beside the slowest single picture. Each job runs in a process of its own,
// --threads 1 and automatic taking turns for --rounds rounds (2 unless told), and the best round of
// each is compared. --count makes smaller photo and screenshot workbooks for a quick run; --input
// times one job on a workbook of your own. Run it under "taskset -c 0,1" for the figures of a
// 2-core machine.
#include <vips/vips8>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/job_run.h"
#include "bench/workbooks.h"
#include "shrink/job/pool.h"
#include "shrink/picture/image.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace {

namespace fs = std::filesystem;
using travik::bench::make_mixed;
using travik::bench::make_report;
using travik::bench::make_workbook;
using travik::bench::run_job;
using travik::bench::Workbook;
using travik::testing::Member;
using vips::VImage;

// What one job run reports to the benchmark's parent, one "name value" pair a line.
struct Figures {
    std::map<std::string, double> values;
    double operator[](const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? -1 : found->second;
    }
};

// The largest picture of a workbook as 8-bit RGB in memory, read from the picture headers.
double largest_decoded_mb(const fs::path& workbook) {
    double largest = 0;
    for (const Member& m : travik::testing::read_zip(workbook)) {
        if (!m.name.starts_with("xl/media/")) {
            continue;
        }
        try {
            const VImage header = VImage::new_from_buffer(m.data.data(), m.data.size(), "");
            largest = std::max(largest, static_cast<double>(header.width()) * header.height() * 3);
        } catch (const vips::VError&) {
            // Not a picture the library reads: the job will report it as failed.
        }
    }
    return largest / (1024.0 * 1024.0);
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs one job in a process of its own and reads back its figures; the child's report is
// passed through.
std::optional<Figures> run_child(const Workbook& workbook, unsigned threads, bool with_zlib,
                                 std::int64_t width, std::int64_t height) {
    const std::string command =
        quoted(fs::read_symlink("/proc/self/exe").string()) + " --input " +
        quoted(workbook.path.string()) + " --label " + quoted(workbook.description) +
        " --max-width " + std::to_string(width) + " --max-height " + std::to_string(height) +
        " --threads " + std::to_string(threads) + (with_zlib ? " --zlib-size" : "");
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    Figures figures;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const std::string text(line);
        if (text.rfind("FIGURE ", 0) == 0) {
            std::istringstream in(text.substr(7));
            std::string name;
            double value = 0;
            in >> name >> value;
            figures.values[name] = value;
        } else {
            std::fputs(line, stdout);
        }
    }
    std::fflush(stdout);
    const int status = pclose(pipe);
    if (figures["wall"] < 0) {
        return std::nullopt;  // the job failed or never ran
    }
    figures.values["checks_passed"] = status == 0 ? 1 : 0;
    return figures;
}

// The round with the shortest wall time.
const Figures& best(const std::vector<Figures>& rounds) {
    return *std::min_element(rounds.begin(), rounds.end(), [](const Figures& a, const Figures& b) {
        return a["wall"] < b["wall"];
    });
}

bool compare(const Workbook& workbook, const std::vector<Figures>& one,
             const std::vector<Figures>& automatic) {
    const Figures& a = best(one);
    const Figures& b = best(automatic);
    const unsigned cores = travik::available_cores();
    std::printf("\n== %s: %s; %u cores, best of %zu rounds each ==\n", workbook.name.c_str(),
                workbook.description.c_str(), cores, one.size());
    std::printf("  %-26s %12s %12s\n", "", "--threads 1", "automatic");
    auto row = [&](const char* label, const char* name, const char* unit) {
        std::printf("  %-26s %10.2f %s %10.2f %s\n", label, a[name], unit, b[name], unit);
    };
    std::printf("  %-26s %12.0f %12.0f\n", "workers", a["workers"], b["workers"]);
    row("wall time", "wall", "s");
    row("CPU time", "cpu", "s");
    row("  extract", "extract", "s");
    row("  pictures", "pictures", "s");
    row("  members (beside pictures)", "members", "s");
    row("  pack", "pack", "s");
    row("peak RSS", "peak_mb", "MB");
    row("progress gap", "progress_gap", "s");
    row("slowest picture", "slowest_picture", "s");
    std::printf("  %-26s %12.0f %12.0f bytes\n", "output", a["output"], b["output"]);
    bool ok = true;
    const double ratio = a["wall"] / b["wall"];
    if (workbook.name == "report") {
        const double limit = 1.3 * b["slowest_stage"];
        const bool within = b["wall"] <= limit;
        std::printf(
            "  speed-up %.2fx; automatic total %.2f s against 1.3 x its slowest stage "
            "(%.2f s) = %.2f s: %s\n",
            ratio, b["wall"], b["slowest_stage"], limit, within ? "yes" : "NO");
        ok = within && ok;
    } else {
        const double target =
            0.7 * static_cast<double>(std::min<std::size_t>(cores, workbook.pictures));
        const bool fast = ratio >= target;
        std::printf("  speed-up %.2fx against 0.7 x min(%u cores, %zu pictures) = %.2fx: %s\n",
                    ratio, cores, workbook.pictures, target, fast ? "yes" : "NO");
        ok = fast && ok;
    }
    {
        // Progress moves steadily: no wait much longer than the slowest picture takes alone.
        const double limit = 2.0 * b["slowest_picture"];
        const bool steady = b["progress_gap"] <= limit;
        std::printf(
            "  progress gap %.2f s with automatic workers, at most 2 x the slowest picture "
            "(%.2f s): %s\n",
            b["progress_gap"], limit, steady ? "yes" : "NO");
        ok = steady && ok;
    }
    if (workbook.name == "photos") {
        const bool small = b["peak_mb"] >= 0 && b["peak_mb"] <= 1536;
        std::printf("  peak RSS with automatic workers %.0f MB, at most 1.5 GB: %s\n", b["peak_mb"],
                    small ? "yes" : "NO");
        ok = small && ok;
    }
    const double zlib = one.front()["zlib"];  // measured in the first round
    if (zlib > 0) {
        const bool smaller = a["output"] <= zlib && b["output"] <= zlib;
        std::printf(
            "  output %.0f bytes against %.0f with zlib level 9 one member after another "
            "(%+.2f %%): %s\n",
            b["output"], zlib, 100.0 * (b["output"] - zlib) / zlib,
            smaller ? "not larger" : "LARGER");
        ok = smaller && ok;
    }
    for (const std::vector<Figures>* runs : {&one, &automatic}) {
        for (const Figures& run : *runs) {
            ok = run["checks_passed"] == 1 && ok;
        }
    }
    if (a["output"] != b["output"]) {
        std::printf("  the outputs differ in size between the two settings: NO\n");
        ok = false;
    }
    std::fflush(stdout);
    return ok;
}

void usage() {
    std::fprintf(stderr,
                 "usage: job_bench [--workbook photos|screenshots|report|mixed|all] [--rounds N] "
                 "[--count N] [--max-width W] [--max-height H]\n"
                 "       job_bench --input FILE.xlsx [--threads N] [--label TEXT] "
                 "[--zlib-size]\n");
}

struct BenchArgs {
    std::string which = "all";
    std::optional<std::size_t> count;
    std::size_t rounds = 2;
    std::int64_t width = 1600;
    std::int64_t height = 1200;
    std::optional<fs::path> input;
    std::string label;
    unsigned threads = 0;
    bool with_zlib = false;
};

// Nothing when the arguments are wrong.
std::optional<BenchArgs> parse_bench_args(int argc, char** argv) {
    BenchArgs args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--zlib-size") {
            args.with_zlib = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (arg == "--workbook") {
            args.which = value;
        } else if (arg == "--count") {
            args.count = std::stoul(value);
        } else if (arg == "--rounds") {
            args.rounds = std::max<std::size_t>(1, std::stoul(value));
        } else if (arg == "--max-width") {
            args.width = std::stoll(value);
        } else if (arg == "--max-height") {
            args.height = std::stoll(value);
        } else if (arg == "--input") {
            args.input = value;
        } else if (arg == "--label") {
            args.label = value;
        } else if (arg == "--threads") {
            args.threads = static_cast<unsigned>(std::stoul(value));
        } else {
            return std::nullopt;
        }
    }
    const std::string& which = args.which;
    if (which != "photos" && which != "screenshots" && which != "report" && which != "mixed" &&
        which != "all") {
        return std::nullopt;
    }
    return args;
}

// One generated workbook, one worker against one per core in child processes, round by round.
bool compare_generated(const std::string& kind, const BenchArgs& args, const fs::path& scratch) {
    std::printf("\ngenerating %s...\n", kind.c_str());
    std::fflush(stdout);
    const Workbook workbook =
        kind == "report" ? make_report(scratch)
        : kind == "mixed"
            ? make_mixed(args.count.value_or(160), scratch)
            : make_workbook(kind, args.count.value_or(kind == "photos" ? 24 : 40), scratch);
    std::printf("  %s: %.1f MB\n", workbook.path.filename().c_str(),
                static_cast<double>(fs::file_size(workbook.path)) / (1024.0 * 1024.0));
    std::fflush(stdout);
    // The two settings take turns, so that a slower phase of the machine touches both.
    std::vector<Figures> one;
    std::vector<Figures> automatic;
    bool ran = true;
    for (std::size_t round = 0; round < args.rounds && ran; ++round) {
        const std::optional<Figures> a =
            run_child(workbook, 1, round == 0, args.width, args.height);
        const std::optional<Figures> b = run_child(workbook, 0, false, args.width, args.height);
        ran = a && b;
        if (ran) {
            one.push_back(*a);
            automatic.push_back(*b);
        }
    }
    const bool ok = ran && compare(workbook, one, automatic);
    fs::remove(workbook.path);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    travik::init_image_library();
    travik::set_current_language(travik::Language::en);
    const std::optional<BenchArgs> args = parse_bench_args(argc, argv);
    if (!args) {
        usage();
        return 2;
    }
    const travik::testing::ScratchDir scratch;
    if (args->input) {
        Workbook given;
        given.name = args->input->stem().string();
        given.path = *args->input;
        given.description = args->label.empty() ? args->input->filename().string() : args->label;
        given.largest_decoded_mb = largest_decoded_mb(given.path);
        return run_job(given, scratch.path(), args->width, args->height, args->threads,
                       args->with_zlib)
                   ? 0
                   : 1;
    }

    std::printf("cores this process may use: %u (the machine has %u)\n", travik::available_cores(),
                std::thread::hardware_concurrency());
    bool ok = true;
    for (const std::string kind : {"photos", "screenshots", "report", "mixed"}) {
        if (args->which == "all" || args->which == kind) {
            ok = compare_generated(kind, *args, scratch.path()) && ok;
        }
    }
    return ok ? 0 : 1;
}

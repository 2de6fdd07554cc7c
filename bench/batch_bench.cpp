// travik-cli over a folder of many smaller workbooks: -j auto against one workbook after another,
// and against the same pictures in one big workbook, with wall time, CPU time and peak memory.
//
//   batch_bench [--books N] [--rounds R]
//
// Each workbook holds two JPEG photos (2400x1600, 2000x1500), one PNG screenshot (1440x900) and
// one PNG logo within the limits (600x400); the limits are 1280x1024. The big workbook holds the
// pictures of all of them. Every run is travik-cli itself in a child process; the best of R
// rounds is shown. The figure to watch: "-j auto / one big job", target at most 1.15.
#include <vips/vips8>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_run.h"
#include "bench/list_options.h"
#include "shrink/platform.h"
#include "shrink/job/pool.h"
#include "tests/support/fixtures.h"

namespace travik::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* LIMITS[] = {"--max-width", "1280", "--max-height", "1024"};

// Child: writes the N workbooks into folder/books and all their pictures into folder/big.xlsx.
int make_workbooks(const fs::path& folder, int books) {
    if (VIPS_INIT("batch_bench")) {
        return 1;
    }
    const std::vector<std::pair<std::string, std::string>> pictures = {
        {"jpg", testing::make_picture(2400, 1600, "jpg")},
        {"jpg", testing::make_picture(2000, 1500, "jpg")},
        {"png", testing::make_picture(1440, 900, "png")},
        {"png", testing::make_picture(600, 400, "png")},
    };
    fs::create_directories(folder / "books");
    std::vector<testing::Member> all;
    for (int b = 0; b < books; ++b) {
        std::vector<testing::Member> members;
        for (std::size_t p = 0; p < pictures.size(); ++p) {
            const std::string name =
                "xl/media/image" + std::to_string(p + 1) + "." + pictures[p].first;
            // Stored, as Excel keeps JPEG and PNG: nothing to win by deflating them.
            members.push_back({name, pictures[p].second, false});
            all.push_back({"xl/media/image" + std::to_string(b * 4 + static_cast<int>(p) + 1) +
                               "." + pictures[p].first,
                           pictures[p].second, false});
        }
        char name[32];
        std::snprintf(name, sizeof name, "book%03d.xlsx", b + 1);
        testing::write_workbook(folder / "books" / name, members);
    }
    testing::write_workbook(folder / "big.xlsx", all);
    vips_shutdown();
    return 0;
}

// The best of the rounds; output (a file or, for a batch, a folder) is removed before each.
ProgramRun best_of(int rounds, const std::vector<std::string>& args, const fs::path& output,
                 bool output_is_folder) {
    ProgramRun best;
    for (int r = 0; r < rounds; ++r) {
        std::error_code ec;
        fs::remove_all(output, ec);
        if (output_is_folder) {
            fs::create_directories(output, ec);
        }
        // The figures are travik-cli's own: this process stays small, the workbooks are made
        // in a child of their own.
        const ProgramRun m = run_program(TRAVIK_CLI, args);
        if (!m.ok()) {
            std::fprintf(stderr, "travik-cli failed (status %d)\n", m.status);
            std::exit(1);
        }
        if (m.seconds < best.seconds) {
            best = m;
        }
    }
    return best;
}

std::vector<std::string> with_limits(std::vector<std::string> args) {
    args.insert(args.end(), std::begin(LIMITS), std::end(LIMITS));
    return args;
}

void print(const char* name, const ProgramRun& m) {
    std::printf("%-34s %8.2f s wall %8.2f s CPU %8.1f MB peak\n", name, m.seconds, m.cpu_seconds,
                m.peak_mb);
}

}  // namespace
}  // namespace travik::bench

int main(int argc, char** argv) {
    using namespace travik::bench;
    if (argc == 4 && std::string(argv[1]) == "--make") {
        return make_workbooks(argv[2], std::atoi(argv[3]));
    }
    const auto [books, rounds] = list_options(argc, argv);
    const fs::path folder =
        travik::temp_folder() / ("travik_batch_bench_" + std::to_string(getpid()));
    const ChildRun made = run_self({"--make", folder.string(), std::to_string(books)});
    if (!made.ok()) {
        std::fprintf(stderr, "could not make the workbooks\n");
        return 1;
    }
    std::uintmax_t input_bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder / "books")) {
        input_bytes += entry.file_size();
    }
    std::printf(
        "%d workbooks of 4 pictures (2 JPEG photos, 1 PNG screenshot, 1 small PNG), "
        "%.1f MB in all; %u cores\n",
        books, static_cast<double>(input_bytes) / 1048576.0,
        std::max(1U, std::thread::hardware_concurrency()));

    const fs::path books_dir = folder / "books";
    const ProgramRun big = best_of(
        rounds, with_limits({(folder / "big.xlsx").string(), (folder / "big_out.xlsx").string()}),
        folder / "big_out.xlsx", false);
    const ProgramRun serial = best_of(
        rounds,
        with_limits({books_dir.string(), "--output-dir", (folder / "one").string(), "-j", "1"}),
        folder / "one", true);
    const ProgramRun parallel = best_of(
        rounds,
        with_limits({books_dir.string(), "--output-dir", (folder / "auto").string(), "-j", "auto"}),
        folder / "auto", true);

    print("one big job (same pictures)", big);
    print("batch, one after another (-j 1)", serial);
    print("batch, side by side (-j auto)", parallel);
    std::printf("-j auto / one big job:        %.2f (target at most 1.15)\n",
                parallel.seconds / big.seconds);
    std::printf("-j 1 / -j auto:               %.2f\n", serial.seconds / parallel.seconds);
    std::printf("peak -j auto / one big job:   %.2f\n", parallel.peak_mb / big.peak_mb);
    // The jobs side by side share the one budget a single job has (a quarter of the memory).
    std::printf("shared picture budget:        %.1f MB; -j auto peak %s it\n",
                static_cast<double>(travik::physical_memory() / 4) / 1048576.0,
                parallel.peak_mb <= static_cast<double>(travik::physical_memory() / 4) / 1048576.0
                    ? "within"
                    : "ABOVE");
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}

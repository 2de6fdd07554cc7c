// travik-cli's planning of many workbooks: every input found, every output checked against every
// input and output, before any job starts. Nothing is shrunk; the workbooks are empty files.
//
//   plan_bench [--books N,N,...] [--rounds R]
//
// For each count, the workbooks lie in 20 sub-folders of one folder, and three plans are timed:
// the folder with -r into an output folder, the folder in place, and every workbook named on the
// command line into an output folder. The best of R rounds is shown. The figure to watch: 20000
// workbooks in about a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/plan.h"
#include "tests/support/fixtures.h"

namespace travik::bench {
namespace {

namespace fs = std::filesystem;

constexpr int FOLDERS = 20;

std::vector<std::string> make_books(const fs::path& root, int books) {
    std::vector<std::string> names;
    for (int f = 0; f < FOLDERS; ++f) {
        fs::create_directories(root / "in" / ("part" + std::to_string(f)));
    }
    for (int b = 0; b < books; ++b) {
        char name[64];
        std::snprintf(name, sizeof name, "in/part%d/Book %05d.xlsx", b % FOLDERS, b);
        testing::write_bytes(root / name, "");
        names.push_back((root / name).string());
    }
    fs::create_directories(root / "out");
    return names;
}

cli::Options options_for(std::vector<std::string> positional) {
    cli::Options options;
    options.positional = std::move(positional);
    options.max_width = "1600";
    options.max_height = "1200";
    return options;
}

// The best of the rounds, in seconds; exits when the plan is refused or misses workbooks.
double best_of(int rounds, const cli::Options& options, std::size_t books) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t planned = 0;
        try {
            planned = cli::plan_batch(options).books.size();
        } catch (const cli::UsageError& error) {
            std::fprintf(stderr, "refused: %s\n", error.message.c_str());
            std::exit(1);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (planned != books) {
            std::fprintf(stderr, "planned %zu of %zu workbooks\n", planned, books);
            std::exit(1);
        }
        best = std::min(best, seconds);
    }
    return best;
}

std::vector<int> parse_counts(const std::string& text) {
    std::vector<int> out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t comma = text.find(',', start);
        out.push_back(std::atoi(text.substr(start, comma - start).c_str()));
        start = comma == std::string::npos ? text.size() : comma + 1;
    }
    return out;
}

}  // namespace
}  // namespace travik::bench

int main(int argc, char** argv) {
    using namespace travik::bench;
    std::vector<int> counts = {1000, 4000, 8000, 20000};
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--books") {
            counts = parse_counts(argv[i + 1]);
        } else if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::printf("%10s %16s %16s %16s\n", "workbooks", "-r into DIR", "-r in place",
                "named into DIR");
    for (const int books : counts) {
        const travik::testing::ScratchDir scratch;
        const std::vector<std::string> named = make_books(scratch.path(), books);
        const std::string in = (scratch / "in").string();
        const std::string out = (scratch / "out").string();

        travik::cli::Options into_dir = options_for({in});
        into_dir.recursive = true;
        into_dir.output_dir = out;
        travik::cli::Options in_place = options_for({in});
        in_place.recursive = true;
        in_place.in_place = true;
        travik::cli::Options named_into_dir = options_for(named);
        named_into_dir.output_dir = out;
        const auto n = static_cast<std::size_t>(books);
        const double a = best_of(rounds, into_dir, n);
        const double b = best_of(rounds, in_place, n);
        const double c = best_of(rounds, named_into_dir, n);
        std::printf("%10d %14.3f s %14.3f s %14.3f s\n", books, a, b, c);
        std::fflush(stdout);
    }
    return 0;
}

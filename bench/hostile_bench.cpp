// Hostile pictures: time and peak memory of resize_one_image on each, and of a whole job on a
// workbook holding them all. Each case runs in a child process of its own, so every peak is
// that case's alone.
//
//   hostile_bench [--dir FOLDER]
//
// --dir is where the scratch folder goes (default: the system's temporary folder).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "shrink/picture/image.h"
#include "shrink/job/job.h"
#include "tests/reliability/hostile_pictures.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using travik::testing::Member;

// Used for the single pictures and for the whole job alike. Every case below is wider than 800,
// even the TIFF pages (1000) and the WebP frames (900).
constexpr std::int64_t MAX_WIDTH = 800;
constexpr std::int64_t MAX_HEIGHT = 600;

// Child: one picture. Prints its outcome on one line.
int run_one(const char* path) {
    travik::init_image_library();
    const travik::ImageResult result = travik::resize_one_image(path, MAX_WIDTH, MAX_HEIGHT);
    // Standard output is the pipe to the parent, which puts this line into the outcome column of
    // its table.
    std::printf("%s %lldx%lld -> %lldx%lld %s\n", result.status.c_str(),
                static_cast<long long>(result.old_size.width),
                static_cast<long long>(result.old_size.height),
                static_cast<long long>(result.new_size.width),
                static_cast<long long>(result.new_size.height), result.error.c_str());
    // Must be printed last: run_self cuts the output at the last "peak_mb " and drops everything
    // from there on.
    travik::bench::print_own_peak();
    // A picture that could not be resized still ends with 0, because its status is in the printed
    // line. Only a process that broke down shows up in the exit status.
    return 0;
}

// Child: the whole job. Prints its last message.
int run_job(const char* input, const char* output, const char* temp) {
    travik::init_image_library();
    // Fixes the language of the log lines, since the count of failures below looks for the English
    // error label.
    travik::set_current_language(travik::Language::en);
    travik::JobQueue queue;
    travik::process_excel({input, output, MAX_WIDTH, MAX_HEIGHT}, queue,
                          {fs::path(temp) / "logs", temp});
    std::optional<travik::JobMessage> last;
    std::size_t failed = 0;
    // The queue is emptied after process_excel has returned, and the last message taken decides
    // the outcome.
    while (std::optional<travik::JobMessage> m = queue.try_take()) {
        // Counts log lines that begin with "[" directly followed by the error label; the label
        // further along in a line does not count.
        failed += m->kind == "log" && m->text.rfind("[", 0) == 0 &&
                  m->text.find(std::string(
                      travik::text_in(travik::Language::en, travik::TextKey::log_error))) == 1;
        // Moved only after the test above has read the message's kind and text.
        last = std::move(m);
    }
    std::printf("%s (%zu failed) %s\n", last ? last->kind.c_str() : "nothing", failed,
                last ? last->text.c_str() : "");
    travik::bench::print_own_peak();
    return last && last->kind == "done" ? 0 : 1;
}

// Gives a text only for a child ended by a signal, such as " CRASHED: Segmentation fault". A
// normal exit, even with a non-zero code, gives an empty one.
std::string crash_text(int status) {
    if (WIFSIGNALED(status)) {
        return std::string(" CRASHED: ") + strsignal(WTERMSIG(status));
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    // The two child modes come first: run_self starts this same program again with --one or --job,
    // and such a child must not go on to build the cases itself.
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0) {
        return run_one(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[1], "--job") == 0) {
        return run_job(argv[2], argv[3], argv[4]);
    }
    fs::path base = fs::temp_directory_path();
    if (argc == 3 && std::strcmp(argv[1], "--dir") == 0) {
        base = argv[2];
    }
    travik::init_image_library();
    // The process id keeps the folders of two runs at the same time apart.
    const fs::path scratch = base / ("travik_hostile_bench_" + std::to_string(getpid()));
    fs::create_directories(scratch / "tmp");

    struct Case {
        std::string name;
        std::string what;
        std::string bytes;
    };
    std::printf("building the pictures...\n");
    // Building takes a while, so the message is pushed out now even when the output is redirected.
    std::fflush(stdout);
    std::vector<Case> cases;
    cases.push_back({"image1.png", "PNG declaring 100000 x 100000",
                     travik::testing::png_declaring(100000, 100000)});
    cases.push_back({"image2.jpg", "JPEG declaring 65500 x 65500",
                     travik::testing::jpeg_declaring(65500, 65500)});
    cases.push_back({"image3.jpg", "JPEG bomb 16383 x 16383, every pixel decoded",
                     travik::testing::jpeg_bomb(16383)});
    cases.push_back({"image4.tif", "TIFF with 20000 pages of 1000 x 8",
                     travik::testing::tiff_with_pages(20000, 1000, 8)});
    cases.push_back({"image5.webp", "WebP animation, 5000 frames of 900 x 16",
                     travik::testing::webp_with_frames(5000, 900, 16)});

    std::printf("\nlimits %lld x %lld; each case in a process of its own\n\n",
                static_cast<long long>(MAX_WIDTH), static_cast<long long>(MAX_HEIGHT));
    std::printf("%-48s %10s %9s %10s  %s\n", "picture", "file KB", "time s", "peak MB", "outcome");
    std::vector<Member> members;
    bool crashed = false;
    for (const Case& c : cases) {
        const fs::path path = scratch / c.name;
        travik::testing::write_bytes(path, c.bytes);
        const travik::bench::ChildRun m = travik::bench::run_self({"--one", path.string()});
        // Only death by a signal is a crash here; a picture reported as failed is an accepted
        // outcome.
        crashed = crashed || WIFSIGNALED(m.status);
        std::printf("%-48s %10.1f %9.2f %10.1f  %s%s\n", c.what.c_str(),
                    static_cast<double>(c.bytes.size()) / 1024.0, m.seconds, m.peak_mb,
                    m.output.c_str(), crash_text(m.status).c_str());
        std::fflush(stdout);
        // The same bytes are kept as workbook media for the whole job after the loop.
        members.push_back({"xl/media/" + c.name, c.bytes});
    }

    const fs::path input = scratch / "Hostile.xlsx";
    travik::testing::write_workbook(input, members);
    // The order after --job is input, output, temporary folder, as run_job receives them from
    // main.
    const travik::bench::ChildRun job =
        travik::bench::run_self({"--job", input.string(), (scratch / "Hostile_small.xlsx").string(),
                                 (scratch / "tmp").string()});
    crashed = crashed || WIFSIGNALED(job.status);
    // Only the first line of the output is shown, so a message of several lines does not break the
    // table.
    std::printf("%-48s %10.1f %9.2f %10.1f  %s%s\n", "whole job, all five in one workbook",
                static_cast<double>(fs::file_size(input)) / 1024.0, job.seconds, job.peak_mb,
                job.output.substr(0, job.output.find('\n')).c_str(),
                crash_text(job.status).c_str());
    fs::remove_all(scratch);
    // Fails on any crash or when the whole job did not end with "done"; single pictures that
    // failed cleanly do not count.
    return crashed || job.status != 0 ? 1 : 0;
}

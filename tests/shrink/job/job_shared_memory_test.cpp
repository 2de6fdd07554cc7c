// Jobs side by side on one memory budget (travik-cli -j): what a picture may take is the
// budget's, measured once, not whatever the other jobs leave at the moment one job starts.
#include "shrink/job/job.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <vips/vips8>

#include "shrink/job/memory_budget.h"
#include "shrink/job/picture_runner.h"
#include "shrink/job/pool.h"
#include "tests/shrink/job/job_fixture.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {
namespace {

// The sanitizers reserve more address space than any limit allows.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

constexpr std::uint64_t MB = std::uint64_t{1} << 20;

std::uint64_t mapped_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A flat picture: small as a file, large as the header says, quick to stream.
std::string flat_png(int width, int height) {
    const vips::VImage black = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3));
    return testing::encode_image(
        (black + 90.0).cast(VIPS_FORMAT_UCHAR).copy(
            vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
        ".png[compression=1]");
}

// In a child process: under an address-space limit, the batch's pool and budget are made, then
// another job holds much of the space (its workbook's members, say) while this job starts. Exits
// with 0 when the picture was resized, 1 when it failed, 2 when the job failed.
[[noreturn]] void picture_while_another_job_holds_memory(const fs::path& folder,
                                                        std::uint64_t picture_bytes) {
    const fs::path input = folder / "Book.xlsx";
    const fs::path output = folder / "Book_small.xlsx";
    const int side = static_cast<int>(std::sqrt(static_cast<double>(picture_bytes) / 4));
    testing::write_workbook(input, {{"xl/media/image1.png", flat_png(side, side)}});

    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = mapped_now() + 600 * MB;
    setrlimit(RLIMIT_AS, &limit);
    const std::unique_ptr<WorkerPool> pool = start_job_pool(2);
    MemoryBudget budget(usable_memory(pool->size()));
    // The other job's share of the address space, which no picture lease covers.
    void* other = mmap(nullptr, 200 * MB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (other == MAP_FAILED) {
        std::_Exit(3);
    }
    JobOptions options;
    options.pool = pool.get();
    options.budget = &budget;
    set_current_language(Language::en);
    JobQueue queue;
    process_excel({input, output, 150, 150}, queue, {folder, folder}, options);
    int code = 2;
    while (std::optional<JobMessage> m = queue.try_take()) {
        if (m->kind == "log") {
            std::fprintf(stderr, "%s\n", m->text.c_str());
            code = m->text.rfind("[OK]", 0) == 0 ? 0 : 1;
        } else if (m->kind == "error") {
            code = 2;
        }
    }
    // The death test's process made this folder for itself, and nothing removes it after _Exit.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::_Exit(code);
}

// Regression: with -j 4 under ulimit -v, the last workbook to start failed both its pictures
// ("this process may use 115 MB") that -j 1 resized.
TEST(shared_memory, a_picture_that_fits_the_budget_is_not_failed_for_what_other_jobs_hold) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::ScratchDir dir;
    // About 220 MB decoded: within the budget's (600 MB less the workers, halved), above what
    // is left beside the other job's 200 MB.
    EXPECT_EXIT(picture_while_another_job_holds_memory(dir.path(), 220 * MB),
                ::testing::ExitedWithCode(0), "\\[OK\\]");
    // A picture above the budget itself still fails, with the figure of the budget.
    EXPECT_EXIT(picture_while_another_job_holds_memory(dir.path(), 400 * MB),
                ::testing::ExitedWithCode(1), "Not enough memory for this picture");
}

#endif

}  // namespace
}  // namespace travik

// Load: a workbook of 10,000 small pictures and one of 70,000 members through the whole job;
// time and peak memory of each, checked for a complete output, and ZIP64 present exactly when
// the member count needs it. Each job runs in a child process of its own.
//
//   load_bench [--dir FOLDER] [--pictures N] [--members N]
//
// --dir is where the scratch folder goes (default: the system's temporary folder).
// Exits 1 when an output is incomplete or its ZIP64 use is wrong.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/picture/image.h"
#include "shrink/job/job.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using travik::testing::Member;

// Child: the whole job; prints the last message's kind and the number of "log" lines.
int run_job(const char* input, const char* output, const char* temp) {
    travik::init_image_library();
    travik::set_current_language(travik::Language::en);
    travik::JobQueue queue;
    travik::process_excel({input, output, 101, 101}, queue, {fs::path(temp) / "logs", temp});
    std::optional<travik::JobMessage> last;
    std::size_t lines = 0;
    while (std::optional<travik::JobMessage> m = queue.try_take()) {
        lines += m->kind == "log";
        last = std::move(m);
    }
    std::printf("%s %zu %s\n", last ? last->kind.c_str() : "nothing", lines,
                last && last->kind != "done" ? last->text.c_str() : "");
    travik::bench::print_own_peak();
    return last && last->kind == "done" ? 0 : 1;
}

travik::bench::ChildRun measure_job(const fs::path& input, const fs::path& output,
                                    const fs::path& temp) {
    return travik::bench::run_self({"--job", input.string(), output.string(), temp.string()});
}

bool has_zip64_end_record(const fs::path& path) {
    const std::string bytes = travik::testing::read_bytes(path);
    const std::size_t from = bytes.size() > 70000 ? bytes.size() - 70000 : 0;
    return bytes.find(std::string("PK\x06\x06", 4), from) != std::string::npos;
}

bool report(const std::string& what, const fs::path& input, const fs::path& output,
            std::size_t expected_members, bool expect_zip64, const travik::bench::ChildRun& m) {
    bool good = m.ok();
    std::size_t members = 0;
    std::optional<std::string> damaged;
    bool zip64 = false;
    if (good) {
        const travik::ZipReader archive(output);
        members = archive.member_names().size();
        damaged = travik::test_archive(archive);
        zip64 = has_zip64_end_record(output);
        good = members == expected_members && !damaged && zip64 == expect_zip64;
    }
    std::printf("%-34s %9.1f %9.2f %9.1f %9zu %7s  %s%s\n", what.c_str(),
                static_cast<double>(fs::file_size(input)) / (1024.0 * 1024.0), m.seconds, m.peak_mb,
                members, zip64 ? "yes" : "no",
                good ? "complete" : "WRONG: ", good ? "" : m.output.c_str());
    std::fflush(stdout);
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--job") == 0) {
        return run_job(argv[2], argv[3], argv[4]);
    }
    fs::path base = fs::temp_directory_path();
    int pictures = 10000;
    int members = 70000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0) {
            base = argv[i + 1];
        } else if (std::strcmp(argv[i], "--pictures") == 0) {
            pictures = std::stoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--members") == 0) {
            members = std::stoi(argv[i + 1]);
        }
    }
    travik::init_image_library();
    const fs::path scratch = base / ("travik_load_bench_" + std::to_string(getpid()));
    fs::create_directories(scratch / "tmp");
    const std::size_t base_members = travik::testing::workbook_members().size();

    std::printf("building the workbooks...\n");
    std::fflush(stdout);
    // Small pictures of every format, each above the 101 x 101 limits so that all are resized.
    const char* formats[] = {"jpg", "png", "webp", "tif", "bmp"};
    std::vector<std::string> samples;
    for (const char* format : formats) {
        samples.push_back(travik::testing::make_picture(120, 90, format));
    }
    std::vector<Member> many_pictures;
    for (int i = 0; i < pictures; ++i) {
        many_pictures.push_back({"xl/media/image" + std::to_string(i + 1) + "." + formats[i % 5],
                                 samples[static_cast<std::size_t>(i % 5)]});
    }
    const fs::path pictures_book = scratch / "Pictures.xlsx";
    travik::testing::write_workbook(pictures_book, many_pictures);
    many_pictures.clear();

    // Many members: one picture and tiny parts, as a workbook with a great many sheets has.
    auto many_members = [&](int count, const fs::path& path) {
        std::vector<Member> parts = {{"xl/media/image1.jpg", samples[0]}};
        const int parts_count = count - static_cast<int>(base_members) - 1;
        for (int i = 0; i < parts_count; ++i) {
            parts.push_back({"xl/parts/part" + std::to_string(i + 1) + ".xml",
                             "<p n=\"" + std::to_string(i) + "\"/>"});
        }
        travik::testing::write_workbook(path, parts);
    };
    const fs::path members_book = scratch / "Members.xlsx";
    many_members(members, members_book);
    // Just below the count that needs ZIP64: the output must not carry it.
    const fs::path below_book = scratch / "Below.xlsx";
    many_members(65535, below_book);

    std::printf("\n%-34s %9s %9s %9s %9s %7s  %s\n", "workbook", "input MB", "time s", "peak MB",
                "members", "ZIP64", "output");
    bool good = true;
    good &=
        report(std::to_string(pictures) + " small pictures", pictures_book,
               scratch / "Pictures_small.xlsx", base_members + static_cast<std::size_t>(pictures),
               false, measure_job(pictures_book, scratch / "Pictures_small.xlsx", scratch / "tmp"));
    good &=
        report(std::to_string(members) + " members", members_book, scratch / "Members_small.xlsx",
               static_cast<std::size_t>(members), members > 65535,
               measure_job(members_book, scratch / "Members_small.xlsx", scratch / "tmp"));
    good &= report("65535 members", below_book, scratch / "Below_small.xlsx", 65535, false,
                   measure_job(below_book, scratch / "Below_small.xlsx", scratch / "tmp"));
    fs::remove_all(scratch);
    return good ? 0 : 1;
}

// Extraction and packing of a workbook with one very large member: throughput and peak memory.
//
//   archive_bench [--size BYTES] [--dir FOLDER]
//
// --size is the uncompressed size of the large member (default 1 GiB; suffixes K, M, G);
// --dir is where the scratch folder goes (default: the system's temporary folder).
#include <sys/resource.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The kernel's high-water mark for the whole process, which never goes down. Every figure printed
// after a phase therefore also covers the phases and the set-up before it.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes(std::uintmax_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// stod stops at the first character that is no part of the number and leaves its position in used,
// so the rest is the suffix. "1.5G" gives 1.5 * 1073741824 = 1610612736 bytes. Text that does not
// start with a number makes stod throw, which main reports.
std::uintmax_t parse_size(const std::string& text) {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    const std::string suffix = text.substr(used);
    double factor = 1;
    if (suffix == "K" || suffix == "k") {
        factor = 1024.0;
    } else if (suffix == "M" || suffix == "m") {
        factor = 1024.0 * 1024.0;
    } else if (suffix == "G" || suffix == "g") {
        factor = 1024.0 * 1024.0 * 1024.0;
    } else if (!suffix.empty()) {
        // The suffix has to match as a whole, so "GB" is refused just like an unknown letter.
        throw std::invalid_argument("unknown size suffix: " + suffix);
    }
    return static_cast<std::uintmax_t>(value * factor);
}

// Sheet-like XML, compressible as real sheets are, written a buffer at a time.
void write_large_sheet(const fs::path& path, std::uintmax_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A fixed seed gives the same cell values on each run, so that sizes and times of two runs can
    // be compared.
    std::mt19937 engine(42);
    std::string buffer;
    std::uintmax_t written = 0;
    std::uint64_t row = 1;
    while (written < size) {
        buffer.clear();
        // Rows collect to about 1 MB before each write, which keeps memory flat however large the
        // sheet is.
        while (buffer.size() < 1024 * 1024) {
            buffer += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
                      "\"><v>" + std::to_string(engine() % 100000) + "</v></c><c r=\"B" +
                      std::to_string(row) + "\" t=\"s\"><v>" + std::to_string(engine() % 500) +
                      "</v></c></row>\n";
            ++row;
        }
        // The last buffer is cut to what is still wanted, so the file has exactly size bytes even
        // if that ends inside a row.
        const std::uintmax_t take = std::min<std::uintmax_t>(buffer.size(), size - written);
        out.write(buffer.data(), static_cast<std::streamsize>(take));
        written += take;
    }
    // A stream that failed to open or write stays failed, so one test after the loop is enough to
    // notice it.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The input workbook, written straight from the files with a fast level so setting up is quick.
void write_input(const fs::path& archive_path, const fs::path& folder) {
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + archive_path.string());
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        // Member names are relative to the folder and use forward slashes:
        // folder/xl/worksheets/sheet1.xml becomes xl/worksheets/sheet1.xml.
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        // This only notes the path; libzip reads the file during zip_close. The folder must stay
        // in place until then.
        zip_source_t* source = zip_source_file_create(entry.path().c_str(), 0, 0, nullptr);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    // The compressing and writing happen here. After a failure the archive handle is still valid,
    // which is why zip_strerror can be asked for the reason.
    if (zip_close(archive) != 0) {
        throw std::runtime_error(std::string("zip_close: ") + zip_strerror(archive));
    }
}

// Builds the input, then times test, extraction and packing in that order, each phase using what
// the earlier ones left in the scratch folder. Returns 0 when the peak stays under 100 MB, 1 when
// it does not and 2 for wrong arguments.
int run(int argc, char** argv) {
    std::uintmax_t size = std::uintmax_t{1} << 30;
    fs::path scratch_parent;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            size = parse_size(argv[++i]);
        } else if (arg == "--dir" && i + 1 < argc) {
            scratch_parent = argv[++i];
        } else {
            std::cerr << "usage: archive_bench [--size BYTES[K|M|G]] [--dir FOLDER]\n";
            return 2;
        }
    }
    if (!scratch_parent.empty()) {
        // Has to come before the ScratchDir below, since a folder that already exists would not
        // move with TMPDIR.
        setenv("TMPDIR", scratch_parent.c_str(), 1);
    }
    travik::testing::ScratchDir scratch;

    const fs::path source = scratch / "source";
    fs::create_directories(source / "xl" / "worksheets");
    for (const auto& member : travik::testing::workbook_members()) {
        // The sample workbook's own first sheet is left out; the large generated one takes its
        // name.
        if (member.name != "xl/worksheets/sheet1.xml") {
            fs::create_directories((source / member.name).parent_path());
            travik::testing::write_bytes(source / member.name, member.data);
        }
    }
    write_large_sheet(source / "xl" / "worksheets" / "sheet1.xml", size);
    write_input(scratch / "in.xlsx", source);
    // write_input has closed the archive by now, so the loose files are no longer read and their
    // disk space can go.
    fs::remove_all(source);
    std::printf("large member: %.1f MB, input workbook: %.1f MB, peak RSS after set-up: %.1f MB\n",
                megabytes(size), megabytes(fs::file_size(scratch / "in.xlsx")), peak_rss_mb());

    // Opened before the clock starts, so opening the archive is not part of the integrity test's
    // time.
    const travik::ZipReader input(scratch / "in.xlsx");
    auto start = Clock::now();
    const auto damaged = travik::test_archive(input);
    const double test_seconds = seconds_since(start);
    if (damaged) {
        throw std::runtime_error("input failed its test: " + *damaged);
    }
    // Speeds count only the large member's uncompressed size: 1 GiB in 4 s shows as 256.0 MB/s.
    std::printf("integrity test: %.2f s, %.1f MB/s, peak RSS %.1f MB\n", test_seconds,
                megabytes(size) / test_seconds, peak_rss_mb());

    start = Clock::now();
    travik::safe_extract_excel(input, scratch / "work");
    const double extract_seconds = seconds_since(start);
    std::printf("extraction: %.2f s, %.1f MB/s, peak RSS %.1f MB\n", extract_seconds,
                megabytes(size) / extract_seconds, peak_rss_mb());

    start = Clock::now();
    // Packs the folder that the extraction has just filled, with the member names taken from the
    // input archive.
    travik::repack_excel(scratch / "work", scratch / "out.xlsx", input.member_names());
    const double pack_seconds = seconds_since(start);
    std::printf(
        "packing (Deflate 9, with its test): %.2f s, %.1f MB/s, output %.1f MB, "
        "peak RSS %.1f MB\n",
        pack_seconds, megabytes(size) / pack_seconds,
        megabytes(fs::file_size(scratch / "out.xlsx")), peak_rss_mb());

    const double peak = peak_rss_mb();
    std::printf("peak RSS overall: %.1f MB (target under 100 MB): %s\n", peak,
                peak < 100.0 ? "met" : "MISSED");
    return peak < 100.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        // Any exception ends the run with status 1, the same as a missed memory target; the
        // message on stderr tells the two apart.
        std::fprintf(stderr, "archive_bench: %s\n", error.what());
        return 1;
    }
}

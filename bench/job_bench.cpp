// The whole shrink job on generated workbooks: wall time, time per stage, pictures per second
// and peak resident memory.
//
//   job_bench [--workbook photos|screenshots|all] [--count N] [--max-width W] [--max-height H]
//             [--input FILE.xlsx]
//
// photos: 24 JPEG photographs from 4000x3000 to 6000x4000; screenshots: 40 PNG screenshots from
// 1920x1080 to 3840x2160; both at 1600x1200 unless told otherwise. --count makes a smaller
// workbook for a quick run; --input times the job on a workbook of your own.
#include <malloc.h>
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shrink/image.h"
#include "shrink/job.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace {

namespace fs = std::filesystem;
using travik::testing::Member;
using vips::VImage;

struct Size {
    int width;
    int height;
};

// Seeded photograph-like content: smooth regions, coarse shapes and sensor grain, so that JPEG
// sizes and decoding costs resemble those of camera pictures.
std::string photo_jpeg(Size size, int seed) {
    const VImage xy = VImage::xyz(size.width, size.height);
    const VImage y = xy[1] / static_cast<double>(size.height);
    const VImage shapes =
        VImage::perlin(size.width, size.height,
                       VImage::option()->set("cell_size", size.width / 6)->set("seed", seed));
    const VImage detail = VImage::perlin(
        size.width, size.height, VImage::option()->set("cell_size", 20)->set("seed", seed + 1));
    const VImage grain = VImage::gaussnoise(
        size.width, size.height, VImage::option()->set("sigma", 5.0)->set("seed", seed + 2));
    const VImage base = shapes * 70.0 + detail * 20.0 + (grain - 128.0);
    const VImage r = base + 120.0 + y * 40.0;
    const VImage g = base + 110.0;
    const VImage b = base + 100.0 - y * 40.0;
    const VImage rgb = r.bandjoin(g)
                           .bandjoin(b)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    std::size_t length = 0;
    rgb.write_to_buffer(".jpg[Q=90]", &buffer, &length);
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return out;
}

// Screenshot-like content: a window with a title bar, a sidebar, anti-aliased rows of text-like
// marks and an embedded photograph, as in a screenshot pasted into a report.
std::string screenshot_png(Size size, int seed) {
    const VImage xy = VImage::xyz(size.width, size.height);
    const VImage x = xy[0];
    const VImage y = xy[1];
    const double sidebar = size.width / 6.0;
    const VImage panel = (x > sidebar) / 255.0;
    const VImage bar = (y < 40.0) / 255.0;
    const VImage marks = (((((x + seed * 7) % 61.0) < 47.0) & ((y % 22.0) < 11.0) & (y > 60.0) &
                           ((x % 700.0) < 560.0)) /
                          255.0)
                             .gaussblur(0.6);
    const VImage photo_area = ((x > size.width * 0.55) & (x < size.width * 0.95) &
                               (y > size.height * 0.3) & (y < size.height * 0.8)) /
                              255.0;
    const VImage picture =
        VImage::perlin(size.width, size.height,
                       VImage::option()->set("cell_size", 64)->set("seed", seed)) *
            60.0 +
        VImage::gaussnoise(size.width, size.height,
                           VImage::option()->set("sigma", 4.0)->set("seed", seed + 1)) -
        128.0 + 130.0;
    const VImage grey = 248.0 - panel * 12.0 - marks * 180.0 - bar * 150.0 - x / size.width * 10.0;
    const VImage window =
        grey.bandjoin(grey - bar * 30.0).bandjoin(grey + (1.0 - panel) * 6.0 + bar * 60.0);
    const VImage photo = picture.bandjoin(picture * 0.9 + 10.0).bandjoin(picture * 0.8 + 30.0);
    const VImage rgb = (window * (1.0 - photo_area) + photo * photo_area)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    std::size_t length = 0;
    rgb.write_to_buffer(".png[compression=6]", &buffer, &length);
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return out;
}

struct Workbook {
    std::string name;
    std::string description;
    fs::path path;
    double largest_decoded_mb = 0;  // the largest picture as 8-bit RGB in memory
};

Workbook make_workbook(const std::string& kind, std::size_t count, const fs::path& folder) {
    const bool photos = kind == "photos";
    const std::vector<Size> sizes =
        photos ? std::vector<Size>{{4000, 3000}, {4608, 3456}, {5184, 3456},
                                   {3000, 4000}, {5472, 3648}, {6000, 4000}}
               : std::vector<Size>{{1920, 1080}, {2560, 1440}, {2880, 1800}, {3840, 2160}};
    // One encoded picture per size, reused under several names: the job does the same work for
    // each, and generating dozens of 24-megapixel pictures would dominate the run.
    std::vector<std::string> encoded;
    for (std::size_t i = 0; i < sizes.size() && i < count; ++i) {
        const int seed = static_cast<int>(i) * 10 + 1;
        encoded.push_back(photos ? photo_jpeg(sizes[i], seed) : screenshot_png(sizes[i], seed));
    }
    Workbook out;
    out.name = kind;
    std::vector<Member> members;
    double largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t which = i % encoded.size();
        const Size s = sizes[which];
        largest = std::max(largest, static_cast<double>(s.width) * s.height * 3);
        members.push_back({"xl/media/image" + std::to_string(i + 1) + (photos ? ".jpeg" : ".png"),
                           encoded[which], false});
    }
    out.largest_decoded_mb = largest / (1024.0 * 1024.0);
    out.path = folder / (kind + ".xlsx");
    travik::testing::write_workbook(out.path, members);
    out.description = std::to_string(count) + (photos ? " JPEG photos" : " PNG screenshots");
    return out;
}

struct Memory {
    double rss_mb = -1;
    double peak_mb = -1;
};

Memory read_memory() {
    Memory out;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        double kb = 0;
        if (key == "VmRSS:" && status >> kb) {
            out.rss_mb = kb / 1024.0;
        } else if (key == "VmHWM:" && status >> kb) {
            out.peak_mb = kb / 1024.0;
        }
    }
    return out;
}

// Starts a new peak-memory measurement (Linux 4.0 and later), so that the pictures generated for
// the workbook do not count towards the job's peak.
bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

double seconds(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e9;
}

bool run_job(const Workbook& workbook, const fs::path& folder, std::int64_t width,
             std::int64_t height) {
    // Empty the operation cache without destroying it (vips_cache_drop_all is for shutdown).
    const int cache_max = vips_cache_get_max();
    vips_cache_set_max(0);
    vips_cache_set_max(cache_max);
    malloc_trim(0);
    const bool peak_reset = reset_peak_memory();
    const Memory baseline = read_memory();

    std::chrono::nanoseconds extract{0};
    std::chrono::nanoseconds pictures{0};
    std::chrono::nanoseconds pack{0};
    std::chrono::nanoseconds slowest_picture{0};
    travik::JobOptions options;
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds elapsed) {
        if (stage == "extract") {
            extract = elapsed;
        } else if (stage == "pictures") {
            pictures = elapsed;
        } else if (stage == "pack") {
            pack = elapsed;
        } else if (stage == "picture") {
            slowest_picture = std::max(slowest_picture, elapsed);
        }
    };
    travik::JobQueue queue;
    const fs::path output = folder / (workbook.name + "_small.xlsx");
    const auto started = std::chrono::steady_clock::now();
    travik::process_excel({workbook.path, output, width, height}, queue, {folder / "logs", folder},
                          options);
    const auto total = std::chrono::steady_clock::now() - started;
    const Memory after = read_memory();

    std::size_t count = 0;
    std::string last_kind;
    std::string last_text;
    while (std::optional<travik::JobMessage> m = queue.try_take()) {
        if (m->kind == "total") {
            count = m->count;
        }
        last_kind = m->kind;
        if (m->kind == "sizes" || m->kind == "error") {
            last_text = m->text;
        }
    }
    std::printf("\n%s: %s at %lldx%lld\n", workbook.name.c_str(), workbook.description.c_str(),
                static_cast<long long>(width), static_cast<long long>(height));
    if (last_kind != "done") {
        std::printf("  the job failed: %s\n", last_text.c_str());
        return false;
    }
    std::printf("  %s\n", last_text.c_str());
    std::printf("  total      %8.2f s\n", seconds(total));
    std::printf("  extract    %8.2f s\n", seconds(extract));
    std::printf("  pictures   %8.2f s   %.2f pictures/s, slowest picture %.2f s\n",
                seconds(pictures), static_cast<double>(count) / seconds(pictures),
                seconds(slowest_picture));
    std::printf("  pack       %8.2f s\n", seconds(pack));
    if (after.peak_mb < 0) {
        std::printf("  peak RSS   not available on this system\n");
        return true;
    }
    // The check is on what the job adds to the process: the libraries' own resident pages
    // (about 40 MB with libvips, Qt Gui and ICU) are there before any job starts.
    const double limit = 2.5 * workbook.largest_decoded_mb;
    const double job_peak = after.peak_mb - baseline.rss_mb;
    const bool within = job_peak < limit;
    std::printf("  peak RSS   %8.1f MB%s, %.1f MB before the job: %.1f MB for the job\n",
                after.peak_mb, peak_reset ? "" : " (process peak: could not reset)",
                baseline.rss_mb, job_peak);
    std::printf(
        "  largest decoded picture %.1f MB; job's peak below 2.5 times that (%.1f MB): %s\n",
        workbook.largest_decoded_mb, limit, within ? "yes" : "NO");
    return within;
}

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

void usage() {
    std::fprintf(stderr,
                 "usage: job_bench [--workbook photos|screenshots|all] [--count N] "
                 "[--max-width W] [--max-height H] [--input FILE.xlsx [--label TEXT]]\n");
}

}  // namespace

int main(int argc, char** argv) {
    travik::init_image_library();
    travik::set_current_language(travik::Language::en);
    std::string which = "all";
    std::optional<std::size_t> count;
    std::int64_t width = 1600;
    std::int64_t height = 1200;
    std::optional<fs::path> input;
    std::string label;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--workbook") {
            which = value;
        } else if (arg == "--count") {
            count = std::stoul(value);
        } else if (arg == "--max-width") {
            width = std::stoll(value);
        } else if (arg == "--max-height") {
            height = std::stoll(value);
        } else if (arg == "--input") {
            input = value;
        } else if (arg == "--label") {
            label = value;
        } else {
            usage();
            return 2;
        }
    }
    if (which != "photos" && which != "screenshots" && which != "all") {
        usage();
        return 2;
    }

    const travik::testing::ScratchDir scratch;
    if (input) {
        Workbook own;
        own.name = input->stem().string();
        own.path = *input;
        own.description = label.empty() ? input->filename().string() : label;
        own.largest_decoded_mb = largest_decoded_mb(own.path);
        return run_job(own, scratch.path(), width, height) ? 0 : 1;
    }

    // Each job runs in a process of its own, so that making the workbooks does not count
    // towards the job's memory.
    bool ok = true;
    for (const std::string kind : {"photos", "screenshots"}) {
        if (which != "all" && which != kind) {
            continue;
        }
        const std::size_t n = count.value_or(kind == "photos" ? 24 : 40);
        std::printf("generating %s (%zu pictures)...\n", kind.c_str(), n);
        std::fflush(stdout);
        const Workbook workbook = make_workbook(kind, n, scratch.path());
        std::printf("  %s: %.1f MB\n", workbook.path.filename().c_str(),
                    static_cast<double>(fs::file_size(workbook.path)) / (1024.0 * 1024.0));
        std::fflush(stdout);
        const std::string command =
            quoted(fs::read_symlink("/proc/self/exe").string()) + " --input " +
            quoted(workbook.path.string()) + " --label " + quoted(workbook.description) +
            " --max-width " + std::to_string(width) + " --max-height " + std::to_string(height);
        ok = std::system(command.c_str()) == 0 && ok;
    }
    return ok ? 0 : 1;
}

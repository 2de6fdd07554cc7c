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
#include <malloc.h>
#include <sys/resource.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shrink/archive.h"
#include "shrink/image.h"
#include "shrink/job.h"
#include "shrink/pool.h"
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
    std::size_t pictures = 0;
    double largest_decoded_mb = 0;  // the largest picture as 8-bit RGB in memory
};

// Photos with every fourth picture a screenshot, as a report full of pasted pictures holds them.
Workbook make_mixed(std::size_t count, const fs::path& folder) {
    const std::vector<Size> photo_sizes = {{4000, 3000}, {4608, 3456}, {5184, 3456},
                                           {3000, 4000}, {5472, 3648}, {6000, 4000}};
    const std::vector<Size> shot_sizes = {{1920, 1080}, {2560, 1440}, {2880, 1800}, {3840, 2160}};
    std::vector<std::string> photos;
    std::vector<std::string> shots;
    for (std::size_t i = 0; i < photo_sizes.size(); ++i) {
        photos.push_back(photo_jpeg(photo_sizes[i], static_cast<int>(i) * 10 + 1));
    }
    for (std::size_t i = 0; i < shot_sizes.size(); ++i) {
        shots.push_back(screenshot_png(shot_sizes[i], static_cast<int>(i) * 10 + 5));
    }
    Workbook out;
    out.name = "mixed";
    out.pictures = count;
    std::vector<Member> members;
    std::size_t shot_count = 0;
    double largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool shot = i % 4 == 3;
        const std::size_t which =
            shot ? shot_count % shots.size() : (i - shot_count) % photos.size();
        const Size s = shot ? shot_sizes[which] : photo_sizes[which];
        largest = std::max(largest, static_cast<double>(s.width) * s.height * 3);
        members.push_back({"xl/media/image" + std::to_string(i + 1) + (shot ? ".png" : ".jpeg"),
                           shot ? shots[which] : photos[which], false});
        shot_count += shot ? 1 : 0;
    }
    out.largest_decoded_mb = largest / (1024.0 * 1024.0);
    out.path = folder / "mixed.xlsx";
    travik::testing::write_workbook(out.path, members);
    out.description = std::to_string(count - shot_count) + " JPEG photos and " +
                      std::to_string(shot_count) + " PNG screenshots";
    return out;
}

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
    out.pictures = count;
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

// A worksheet of about 10 MB: numbers, dates and shared-string references with the spread of a
// real report, so that Deflate meets what it meets in such workbooks.
std::string worksheet_xml(std::size_t target_bytes) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    std::uint64_t state = 88172645463325252ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static constexpr const char* COLUMNS[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
    for (std::size_t row = 1; out.size() < target_bytes; ++row) {
        const std::string r = std::to_string(row);
        out += "<row r=\"" + r + "\" spans=\"1:8\">";
        out += "<c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(next() % 400) + "</v></c>";
        out +=
            "<c r=\"B" + r + "\" s=\"3\"><v>" + std::to_string(44927 + next() % 730) + "</v></c>";
        for (int c = 2; c < 8; ++c) {
            const std::uint64_t v = next();
            out += "<c r=\"" + std::string(COLUMNS[c]) + r + "\" s=\"" + std::to_string(1 + c % 3) +
                   "\"><v>" + std::to_string(v % 100000) + "." + std::to_string(v % 97) +
                   "</v></c>";
        }
        out += "</row>";
    }
    return out + "</sheetData></worksheet>";
}

std::string photo_webp(Size size, int seed) {
    const std::string encoded = photo_jpeg(size, seed);  // libvips reads it in place
    const VImage jpeg = VImage::new_from_buffer(encoded, "");
    void* buffer = nullptr;
    std::size_t length = 0;
    jpeg.write_to_buffer(".webp[Q=90]", &buffer, &length);
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return out;
}

// 12 pictures as a report holds them, pasted photos and screenshots and two small logos, beside
// a 10 MB worksheet.
Workbook make_report(const fs::path& folder) {
    std::vector<Member> members;
    const std::string photo1 = photo_jpeg({4000, 3000}, 3);
    const std::string photo2 = photo_jpeg({4608, 3456}, 5);
    const std::string shot1 = screenshot_png({1920, 1080}, 7);
    const std::string shot2 = screenshot_png({2560, 1440}, 9);
    const std::string webp = photo_webp({3000, 2000}, 11);
    const std::string logo = screenshot_png({600, 400}, 13);
    const std::pair<std::string, const std::string*> pictures[] = {
        {"image1.jpeg", &photo1}, {"image2.png", &shot1},  {"image3.jpeg", &photo2},
        {"image4.png", &shot2},   {"image5.webp", &webp},  {"image6.png", &logo},
        {"image7.jpeg", &photo1}, {"image8.png", &shot1},  {"image9.jpeg", &photo2},
        {"image10.png", &shot2},  {"image11.webp", &webp}, {"image12.png", &logo},
    };
    for (const auto& [name, data] : pictures) {
        members.push_back({"xl/media/" + name, *data, false});
    }
    members.push_back({"xl/worksheets/sheet2.xml", worksheet_xml(10u << 20)});
    Workbook out;
    out.name = "report";
    out.pictures = 12;
    out.largest_decoded_mb = 4608.0 * 3456 * 3 / (1024.0 * 1024.0);
    out.path = folder / "report.xlsx";
    travik::testing::write_workbook(out.path, members);
    out.description = "12 mixed pictures and a 10 MB worksheet";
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

// Starts a new peak-memory measurement (Linux 4.0 and later), so that what the process did
// before the job does not count towards the job's peak.
bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

double seconds(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e9;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// The size the output would have with every member deflated by zlib level 9, one after another.
std::uintmax_t zlib_size(const fs::path& output, const fs::path& folder) {
    const fs::path unpacked = folder / "zlib_unpacked";
    const fs::path repacked = folder / "zlib.xlsx";
    fs::remove_all(unpacked);
    std::vector<std::string> order;
    {
        const travik::ZipReader archive(output);
        travik::safe_extract_excel(archive, unpacked);
        order = archive.member_names();
    }
    travik::PackOptions zlib;
    zlib.zlib = true;
    travik::write_pack_entries(travik::list_pack_entries(unpacked, order), repacked, zlib);
    const std::uintmax_t size = fs::file_size(repacked);
    fs::remove_all(unpacked);
    fs::remove(repacked);
    return size;
}

// What one job run reports to the benchmark's parent, one "name value" pair a line.
struct Figures {
    std::map<std::string, double> values;
    double operator[](const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? -1 : found->second;
    }
};

bool run_job(const Workbook& workbook, const fs::path& folder, std::int64_t width,
             std::int64_t height, unsigned threads, bool with_zlib) {
    // Empty the operation cache without destroying it (vips_cache_drop_all is for shutdown).
    const int cache_max = vips_cache_get_max();
    vips_cache_set_max(0);
    vips_cache_set_max(cache_max);
    malloc_trim(0);
    const bool peak_reset = reset_peak_memory();
    const Memory baseline = read_memory();

    std::chrono::nanoseconds extract{0};
    std::chrono::nanoseconds pictures{0};
    std::chrono::nanoseconds members{0};
    std::chrono::nanoseconds pack{0};
    std::chrono::nanoseconds slowest_picture{0};
    // "picture" is reported right after that picture's "progress" message is posted.
    std::chrono::steady_clock::time_point last_progress{};
    std::chrono::nanoseconds progress_gap{0};
    travik::JobOptions options;
    options.threads = threads;
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds elapsed) {
        const auto now = std::chrono::steady_clock::now();
        if (stage == "extract") {
            extract = elapsed;
            last_progress = now;
        } else if (stage == "pictures") {
            pictures = elapsed;
        } else if (stage == "members") {
            members = elapsed;
        } else if (stage == "pack") {
            pack = elapsed;
        } else if (stage == "picture") {
            slowest_picture = std::max(slowest_picture, elapsed);
            progress_gap =
                std::max(progress_gap,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_progress));
            last_progress = now;
        }
    };
    travik::JobQueue queue;
    const fs::path output = folder / (workbook.name + "_small.xlsx");
    const double cpu_before = cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    travik::process_excel({workbook.path, output, width, height}, queue, {folder / "logs", folder},
                          options);
    const auto total = std::chrono::steady_clock::now() - started;
    const double cpu = cpu_seconds() - cpu_before;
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
    const unsigned workers = travik::job_threads(options);
    std::printf("\n%s: %s at %lldx%lld, %u worker%s\n", workbook.name.c_str(),
                workbook.description.c_str(), static_cast<long long>(width),
                static_cast<long long>(height), workers, workers == 1 ? "" : "s");
    if (last_kind != "done") {
        std::printf("  the job failed: %s\n", last_text.c_str());
        return false;
    }
    // The slowest single stage: extraction, the pictures, the members deflated beside them,
    // or packing what is left.
    const double slowest_stage =
        std::max({seconds(extract), seconds(pictures), seconds(members), seconds(pack)});
    std::printf("  %s\n", last_text.c_str());
    std::printf("  total      %8.2f s   CPU %.2f s (%.1f cores busy)\n", seconds(total), cpu,
                cpu / seconds(total));
    std::printf("  extract    %8.2f s\n", seconds(extract));
    std::printf("  pictures   %8.2f s   %.2f pictures/s, slowest picture %.2f s\n",
                seconds(pictures), static_cast<double>(count) / seconds(pictures),
                seconds(slowest_picture));
    std::printf(
        "  progress   %8.2f s   longest wait between two progress messages, %.1fx the "
        "slowest picture\n",
        seconds(progress_gap), seconds(progress_gap) / seconds(slowest_picture));
    if (members.count() > 0) {
        std::printf("  members    %8.2f s   deflated while the pictures ran\n", seconds(members));
    }
    std::printf("  pack       %8.2f s\n", seconds(pack));
    const auto output_size = static_cast<double>(fs::file_size(output));
    std::printf("  output     %8.0f bytes\n", output_size);
    std::printf(
        "FIGURE wall %.6f\nFIGURE cpu %.6f\nFIGURE extract %.6f\nFIGURE pictures %.6f\n"
        "FIGURE members %.6f\nFIGURE pack %.6f\nFIGURE slowest_stage %.6f\n"
        "FIGURE output %.0f\nFIGURE workers %u\nFIGURE progress_gap %.6f\n"
        "FIGURE slowest_picture %.6f\n",
        seconds(total), cpu, seconds(extract), seconds(pictures), seconds(members), seconds(pack),
        slowest_stage, output_size, workers, seconds(progress_gap), seconds(slowest_picture));
    if (with_zlib) {
        const auto zlib = static_cast<double>(zlib_size(output, folder));
        std::printf("  zlib 9     %8.0f bytes with every member deflated by zlib level 9\n", zlib);
        std::printf("FIGURE zlib %.0f\n", zlib);
    }
    bool ok = true;
    if (after.peak_mb < 0) {
        std::printf("  peak RSS   not available on this system\n");
    } else {
        // The job's own memory is what it adds to the process: the libraries' resident pages
        // (about 40 MB with libvips, Qt Gui and ICU) are there before any job starts.
        const double job_peak = after.peak_mb - baseline.rss_mb;
        std::printf("  peak RSS   %8.1f MB%s, %.1f MB before the job: %.1f MB for the job\n",
                    after.peak_mb, peak_reset ? "" : " (process peak: could not reset)",
                    baseline.rss_mb, job_peak);
        std::printf("FIGURE peak_mb %.1f\n", after.peak_mb);
        // One picture at a time, and no member held whole beside it: the pictures alone set the
        // peak. (The report's 10 MB worksheet is deflated in memory.)
        if (workers == 1 && workbook.name != "report") {
            const double limit = 2.5 * workbook.largest_decoded_mb;
            ok = job_peak < limit;
            std::printf(
                "  largest decoded picture %.1f MB; job's peak below 2.5 times that (%.1f MB): "
                "%s\n",
                workbook.largest_decoded_mb, limit, ok ? "yes" : "NO");
        }
    }
    std::fflush(stdout);
    return ok;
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

}  // namespace

int main(int argc, char** argv) {
    travik::init_image_library();
    travik::set_current_language(travik::Language::en);
    std::string which = "all";
    std::optional<std::size_t> count;
    std::size_t rounds = 2;
    std::int64_t width = 1600;
    std::int64_t height = 1200;
    std::optional<fs::path> input;
    std::string label;
    unsigned threads = 0;
    bool with_zlib = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--zlib-size") {
            with_zlib = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--workbook") {
            which = value;
        } else if (arg == "--count") {
            count = std::stoul(value);
        } else if (arg == "--rounds") {
            rounds = std::max<std::size_t>(1, std::stoul(value));
        } else if (arg == "--max-width") {
            width = std::stoll(value);
        } else if (arg == "--max-height") {
            height = std::stoll(value);
        } else if (arg == "--input") {
            input = value;
        } else if (arg == "--label") {
            label = value;
        } else if (arg == "--threads") {
            threads = static_cast<unsigned>(std::stoul(value));
        } else {
            usage();
            return 2;
        }
    }
    if (which != "photos" && which != "screenshots" && which != "report" && which != "mixed" &&
        which != "all") {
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
        return run_job(own, scratch.path(), width, height, threads, with_zlib) ? 0 : 1;
    }

    std::printf("cores this process may use: %u (the machine has %u)\n", travik::available_cores(),
                std::thread::hardware_concurrency());
    bool ok = true;
    for (const std::string kind : {"photos", "screenshots", "report", "mixed"}) {
        if (which != "all" && which != kind) {
            continue;
        }
        std::printf("\ngenerating %s...\n", kind.c_str());
        std::fflush(stdout);
        const Workbook workbook =
            kind == "report" ? make_report(scratch.path())
            : kind == "mixed"
                ? make_mixed(count.value_or(160), scratch.path())
                : make_workbook(kind, count.value_or(kind == "photos" ? 24 : 40), scratch.path());
        std::printf("  %s: %.1f MB\n", workbook.path.filename().c_str(),
                    static_cast<double>(fs::file_size(workbook.path)) / (1024.0 * 1024.0));
        std::fflush(stdout);
        // The two settings take turns, so that a slower phase of the machine touches both.
        std::vector<Figures> one;
        std::vector<Figures> automatic;
        bool ran = true;
        for (std::size_t round = 0; round < rounds && ran; ++round) {
            const std::optional<Figures> a = run_child(workbook, 1, round == 0, width, height);
            const std::optional<Figures> b = run_child(workbook, 0, false, width, height);
            ran = a && b;
            if (ran) {
                one.push_back(*a);
                automatic.push_back(*b);
            }
        }
        ok = ran && compare(workbook, one, automatic) && ok;
        fs::remove(workbook.path);
    }
    return ok ? 0 : 1;
}

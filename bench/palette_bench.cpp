// PNG palette mode against the lossless rules on the screenshot and report workbooks: output
// size, wall time and the lowest per-picture PSNR against the lossless result, with the ratios
// and the targets (output at most half, no picture below 38 dB, at most 20 % slower).
//
//   palette_bench [--workbook screenshots|report|all] [--quality Q] [--rounds N] [--count N]
//
// The workbooks are those of job_bench (40 PNG screenshots from 1920x1080 to 3840x2160; 12 mixed
// pictures beside a 10 MB worksheet), shrunk to fit 1600x1200 with the automatic worker count.
// Each mode runs --rounds times (2 unless told) and the best wall time counts.
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/workbooks.h"
#include "shrink/picture/image.h"
#include "shrink/job/job.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using travik::bench::Workbook;
using vips::VImage;

// The job and the reference made in lowest_psnr share this box. Were the two to use different
// limits, the lossless copy could come out at another size and the picture would drop out of the
// comparison.
constexpr std::int64_t WIDTH = 1600;
constexpr std::int64_t HEIGHT = 1200;

// The result of one mode on one workbook. The seconds are the least of the rounds, while the
// bytes, the count and the output's members come from the last round.
struct Run {
    double seconds = 0;
    std::uintmax_t bytes = 0;
    std::size_t resized = 0;
    std::vector<travik::testing::Member> members;
};

// Needs at least one round, which main's clamp ensures: with none, the returned Run would hold
// only zeros and main would divide by them. Returns nothing as soon as one round ends on a message
// other than "done".
std::optional<Run> run(const Workbook& workbook, const fs::path& folder, unsigned quality,
                       int rounds) {
    Run best;
    for (int round = 0; round < rounds; ++round) {
        // The quality is part of the name so that the two modes keep separate outputs, while the
        // rounds of one mode write to the same path.
        const fs::path output = folder / (workbook.name + "_q" + std::to_string(quality) + ".xlsx");
        travik::JobOptions options;
        options.png_palette_quality = quality;
        travik::JobQueue queue;
        const auto started = std::chrono::steady_clock::now();
        travik::process_excel({workbook.path, output, WIDTH, HEIGHT}, queue,
                              {folder / "logs", folder}, options);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string last;
        std::size_t resized = 0;
        // The queue is emptied after the clock has stopped, so reading messages costs the job no
        // time. The kind left in last is that of the final message.
        while (std::optional<travik::JobMessage> m = queue.try_take()) {
            last = m->kind;
            // A log line counts as a resized picture when it holds both ": " and the arrow. The
            // count therefore depends on the wording of the job's log and has to follow it when
            // that changes.
            if (m->kind == "log" && m->text.find(": ") != std::string::npos &&
                m->text.find(" → ") != std::string::npos) {
                ++resized;
            }
            if (m->kind == "error") {
                std::printf("  the job failed: %s\n", m->text.c_str());
            }
        }
        if (last != "done") {
            return std::nullopt;
        }
        // The first round is taken unconditionally, because best.seconds starts at 0 and no
        // measured time would be below that.
        if (round == 0 || seconds < best.seconds) {
            best.seconds = seconds;
        }
        best.bytes = fs::file_size(output);
        best.resized = resized;
        if (round == rounds - 1) {
            best.members = travik::testing::read_zip(output);
        }
    }
    return best;
}

// What a viewer shows: sRGB with alpha, colour scaled by alpha.
VImage as_seen(VImage image) {
    // Grey or 16-bit pictures are brought to sRGB first, so that differences lie on the 0 to 255
    // scale that the PSNR formula takes as its peak.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // An opaque alpha gives a picture without one the same bands as a picture with one, so the two
    // can be subtracted band by band.
    if (!image.has_alpha()) {
        image = image.bandjoin_const({255.0});
    }
    // Scaling by alpha turns fully transparent pixels to 0, so a colour change that nobody can see
    // adds no error.
    return image.premultiply();
}

// The lowest PSNR among the palette run's changed PNG pictures, each against the lossless
// encoding of the same picture at the same size (made from an uncompressed copy of the input
// picture, so that the lossless rules always write it).
double lowest_psnr(const std::vector<travik::testing::Member>& input,
                   const std::vector<travik::testing::Member>& palette, const fs::path& folder,
                   std::string* worst) {
    // Pictures are paired by member name, which relies on the job keeping the names of the input.
    std::map<std::string, std::string> original;
    for (const auto& m : input) {
        original[m.name] = m.data;
    }
    // 99 dB stands for "no difference". It is also the result when no picture was compared, and
    // worst then stays empty.
    double lowest = 99.0;
    for (const auto& m : palette) {
        if (m.name.rfind("xl/media/", 0) != 0 || !m.name.ends_with(".png") ||
            original[m.name] == m.data) {
            continue;
        }
        const VImage written = VImage::new_from_buffer(m.data, "");
        const VImage source = VImage::new_from_buffer(original[m.name], "");
        VImage expected = source;
        std::string lossless;  // the buffer libvips reads expected from
        // When the job kept the picture's size, the input picture itself serves as the lossless
        // reference and no file is made.
        if (source.width() != written.width() || source.height() != written.height()) {
            const fs::path reference = folder / "reference.png";
            travik::testing::write_bytes(
                reference, travik::testing::encode_image(source, ".png[compression=0]"));
            (void)travik::resize_one_image(reference, WIDTH, HEIGHT);
            lossless = travik::testing::read_bytes(reference);
            expected = VImage::new_from_buffer(lossless, "");
        }
        // Pictures of different sizes have no matching pixels to subtract, so the pair is printed
        // and left out of the lowest value.
        if (expected.width() != written.width() || expected.height() != written.height()) {
            std::printf("  %s: lossless %dx%d, palette %dx%d\n", m.name.c_str(), expected.width(),
                        expected.height(), written.width(), written.height());
            continue;
        }
        // Premultiplied pixels are floating point, so negative differences survive until they are
        // squared. The mean runs over all four bands, alpha included: an opaque picture off by 4
        // in each colour has a mean of 48 / 4 = 12, which gives 10 * log10(65025 / 12), about 37.3
        // dB.
        const VImage d = as_seen(expected) - as_seen(written);
        const double mse = (d * d).avg();
        const double db = mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
        if (db < lowest) {
            lowest = db;
            *worst = m.name;
        }
    }
    return lowest;
}

}  // namespace

int main(int argc, char** argv) {
    travik::init_image_library();
    std::string which = "all";
    unsigned quality = travik::PNG_PALETTE_DEFAULT_QUALITY;
    int rounds = 2;
    std::size_t count = 40;
    // Arguments are read as pairs of flag and value, so a last flag without a value is passed over
    // and the default stays.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--workbook") {
            which = argv[i + 1];
        } else if (flag == "--quality") {
            // Text that is not a number becomes 0, the same quality the lossless run uses.
            quality = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (flag == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--count") {
            count = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        } else {
            std::fprintf(stderr,
                         "usage: palette_bench [--workbook screenshots|report|all] [--quality Q] "
                         "[--rounds N] [--count N]\n");
            return 2;
        }
    }
    travik::testing::ScratchDir scratch;
    bool met = true;
    for (const std::string kind : {"screenshots", "report"}) {
        if (which != "all" && which != kind) {
            continue;
        }
        // Only the screenshot workbook takes --count; the report's content does not depend on it.
        const Workbook workbook = kind == "report"
                                      ? travik::bench::make_report(scratch.path())
                                      : travik::bench::make_workbook(kind, count, scratch.path());
        const std::uintmax_t input_bytes = fs::file_size(workbook.path);
        // Quality 0 stands for the lossless rules here and is the base of both ratios below. All
        // rounds of this mode finish before the palette rounds begin.
        const std::optional<Run> lossless = run(workbook, scratch.path(), 0, rounds);
        const std::optional<Run> reduced = run(workbook, scratch.path(), quality, rounds);
        // One failed job ends the whole benchmark, and a workbook still to come is not run.
        if (!lossless || !reduced) {
            return 1;
        }
        std::string worst;
        const double db = lowest_psnr(travik::testing::read_zip(workbook.path), reduced->members,
                                      scratch.path(), &worst);
        // Measured against the lossless output and not against the input: 3 MB beside 8 MB gives
        // 0.38.
        const double size_ratio =
            static_cast<double>(reduced->bytes) / static_cast<double>(lossless->bytes);
        const double time_ratio = reduced->seconds / lossless->seconds;
        std::printf("\n%s: %s, %.1f MB, at %lldx%lld\n", kind.c_str(), workbook.description.c_str(),
                    static_cast<double>(input_bytes) / 1048576.0, static_cast<long long>(WIDTH),
                    static_cast<long long>(HEIGHT));
        std::printf("  lossless      %8.2f MB  %6.2f s  %zu of %zu pictures resized\n",
                    static_cast<double>(lossless->bytes) / 1048576.0, lossless->seconds,
                    lossless->resized, workbook.pictures);
        std::printf("  palette Q%-3u  %8.2f MB  %6.2f s  %zu of %zu pictures resized\n", quality,
                    static_cast<double>(reduced->bytes) / 1048576.0, reduced->seconds,
                    reduced->resized, workbook.pictures);
        std::printf("  size %.2fx lossless, time %.2fx lossless, lowest PSNR %.1f dB%s%s\n",
                    size_ratio, time_ratio, db, worst.empty() ? "" : " in ", worst.c_str());
        // Only the screenshots have a size target. The PSNR limit is read from the constant, while
        // the line printed below spells out 38 dB, so the two have to be changed together.
        const bool size_ok = kind != "screenshots" || size_ratio <= 0.5;
        const bool ok = size_ok && db >= travik::PNG_PALETTE_MIN_PSNR && time_ratio <= 1.2;
        std::printf("  targets (%ssize <= 0.5x, PSNR >= 38 dB, time <= 1.2x): %s\n",
                    kind == "screenshots" ? "" : "no size target here; ", ok ? "met" : "MISSED");
        // A missed target does not stop the loop; the next workbook is still measured, and the
        // exit code reports the miss at the end.
        met = met && ok;
    }
    return met ? 0 : 1;
}

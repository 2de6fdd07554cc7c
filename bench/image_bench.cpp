// Time and peak memory of resize_one_image on a camera-sized JPEG and a screenshot PNG, on one
// libvips thread and on the default number, plus what re-quantising palette PNGs buys.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using travik::ImageResult;
using vips::VImage;

// The suffix picks the format and carries the saver's options in brackets, as in
// ".png[palette,bitdepth=4]".
std::string encoded(const VImage& image, const char* suffix) {
    return travik::testing::encode_image(image, suffix);
}

// Expects width * height * bands bytes, row by row. The pixels are copied, so the caller's vector
// may go away while the image lives on. Raw bytes do not say what their bands mean, hence the sRGB
// tag.
VImage from_pixels(const std::vector<unsigned char>& pixels, int width, int height, int bands) {
    VImage image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                 VIPS_FORMAT_UCHAR));
    return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Gradients, blurred grain and a few hard edges, saved the way cameras save: quality 92, 4:2:0.
std::string camera_jpeg(int width, int height) {
    // The blur spreads the noise over neighbouring pixels, like sensor grain. All three channels
    // share it at different strengths.
    VImage grain =
        VImage::gaussnoise(width, height, VImage::option()->set("sigma", 40.0)).gaussblur(1.2);
    VImage xy = VImage::xyz(width, height);
    VImage x = xy[0];
    VImage y = xy[1];
    // The gradients scale with the picture: at a width of 6000, x * (200 / 6000) climbs from 0 to
    // just under 200 across it.
    VImage r = x * (200.0 / width) + grain * 0.6 + 20;
    VImage g = y * (180.0 / height) + grain * 0.5 + 40;
    VImage b = ((x + y) * (150.0 / (width + height))) + grain * 0.7 + 50;
    // A checkerboard of 300x200 tiles that are 0 or 40 brighter. At x = 350, y = 100 the tile
    // numbers add to 1 and give 40; at x = 650 they add to 2 and give 0. It goes into red and blue
    // only, so the edges are coloured ones.
    VImage edges = ((x / 300).floor() + (y / 200).floor()).remainder_const({2}) * 40;
    // The sums can pass 255, and the cast to 8 bits clips them there instead of wrapping round.
    VImage rgb = (r + edges).bandjoin({g, b + edges}).cast(VIPS_FORMAT_UCHAR);
    rgb = rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return encoded(rgb, ".jpg[Q=92,optimize_coding]");
}

// Flat panels, title bars and rows of one-pixel glyph strokes: what a desktop screenshot holds.
std::string screenshot_png(int width, int height) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 0);
    // A fixed seed, so each run draws the same strokes and the timings stay comparable.
    std::mt19937 random(7);
    // Paints the rectangle from (x0, y0) up to but not including (x1, y1), cut to the picture.
    // Callers may therefore draw past an edge.
    auto fill = [&](int x0, int y0, int x1, int y1, unsigned char r, unsigned char g,
                    unsigned char b) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
        }
    };
    fill(0, 0, width, height, 236, 239, 243);
    // Six windows of 580x600, stepping 610 to the right and cycling through three heights. The
    // last starts at x = 60 + 5 * 610 = 3110 and y = 80 + 2 * 640 = 1360.
    for (int w = 0; w < 6; ++w) {
        const int x0 = 60 + w * 610;
        const int y0 = 80 + (w % 3) * 640;
        fill(x0, y0, x0 + 580, y0 + 600, 255, 255, 255);
        fill(x0, y0, x0 + 580, y0 + 32, 46, 94, 170);
        for (int line = 0; line < 34; ++line) {
            const int ly = y0 + 48 + line * 16;
            int lx = x0 + 14;
            while (lx < x0 + 560) {
                // Glyphs are 5 to 8 pixels wide, each made of four random upright and four random
                // level strokes.
                const int glyph = 5 + static_cast<int>(random() % 4);
                for (int s = 0; s < 4; ++s) {
                    const int sx = lx + static_cast<int>(random() % static_cast<unsigned>(glyph));
                    const int sy = ly + static_cast<int>(random() % 9);
                    // Grey fringes beside each stroke, as font smoothing leaves them.
                    fill(sx - 1, ly, sx, ly + 11, 150, 150, 160);
                    fill(sx, ly, sx + 1, ly + 11, 30, 30, 30);
                    fill(sx + 1, ly, sx + 2, ly + 11, 170, 165, 160);
                    fill(lx, sy, lx + glyph, sy + 1, 30, 30, 30);
                    fill(lx, sy + 1, lx + glyph, sy + 2, 160, 160, 165);
                }
                // Two pixels separate the glyphs, and about one in seven is followed by 6 more as
                // a gap between words.
                lx += glyph + 2 + ((random() % 7 == 0) ? 6 : 0);
            }
        }
    }
    // A photo-like desktop corner so the encoder also meets a gradient.
    std::normal_distribution<double> noise(0.0, 12.0);
    // These loops write without the clamping that fill does, so the picture must be at least 1400
    // wide and 700 high. They run last and paint over whatever windows reach into the corner.
    for (int y = height - 700; y < height; ++y) {
        for (int x = width - 1400; x < width; ++x) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            const double grain = noise(random);
            // The red ramp alone reaches 80 + 699 / 4 = 254.75, so the grain can push it over 255;
            // without the clamp the conversion to a byte would go wrong there.
            p[0] =
                static_cast<unsigned char>(std::clamp(80.0 + (x % 700) / 4.0 + grain, 0.0, 255.0));
            p[1] =
                static_cast<unsigned char>(std::clamp(60.0 + (y % 700) / 5.0 + grain, 0.0, 255.0));
            p[2] = static_cast<unsigned char>(std::clamp(140.0 + grain, 0.0, 255.0));
        }
    }
    return encoded(from_pixels(pixels, width, height, 3), ".png");
}

// Finds the line "VmHWM:" and reads the number behind the six characters of its label; stol skips
// the blanks and stops before "kB". Gives -1 if there is no such line.
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// VmRSS is the memory resident right now, read the same way; time_picture uses it as the level to
// measure the peak from.
long current_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Resets the peak so each picture reports its own (Linux 4.0 and later).
void reset_peak_rss() {
    // The temporary stream closes at the end of the statement, so the reset has reached the kernel
    // before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs the same resize five times and prints one row: median and shortest time, the highest peak
// of the five, and sizes and status from the last run.
void time_picture(const char* label, const std::string& bytes, const char* name, int threads) {
    // A setting for the whole process, so it stays in force after this function returns.
    vips_concurrency_set(threads);
    travik::testing::ScratchDir dir;
    const fs::path path = dir / name;
    std::vector<double> seconds;
    long peak = 0;
    long base = 0;
    long absolute = 0;
    ImageResult result;
    std::uintmax_t new_bytes = 0;
    for (int run = 0; run < 5; ++run) {
        // Written afresh for each run, because the resized picture is read back from this same
        // path. Without it the second run would start from the first one's result.
        travik::testing::write_bytes(path, bytes);
        // The order matters: note the present level, reset the peak, then resize. The peak minus
        // this base is what the call added, so 200000 kB before and 260000 kB at the peak count as
        // 60000 kB, shown as 58 MB.
        base = current_rss_kb();
        reset_peak_rss();
        const auto start = std::chrono::steady_clock::now();
        result = travik::resize_one_image(path, 1600, 1200);
        const auto stop = std::chrono::steady_clock::now();
        peak = std::max(peak, peak_rss_kb() - base);
        absolute = std::max(absolute, peak_rss_kb());
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
        new_bytes = fs::file_size(path);
    }
    // Once sorted, the element at 5 / 2 = 2 is the median and the first is the minimum.
    std::sort(seconds.begin(), seconds.end());
    std::printf(
        "%-26s threads %2d  %-7s %lldx%lld -> %lldx%lld  %8zu -> %8ju bytes  "
        "median %.3f s (min %.3f)  peak +%ld MB (process %ld MB)\n",
        label, threads, result.status.c_str(), static_cast<long long>(result.old_size.width),
        static_cast<long long>(result.old_size.height),
        static_cast<long long>(result.new_size.width),
        static_cast<long long>(result.new_size.height), bytes.size(), new_bytes,
        seconds[seconds.size() / 2], seconds.front(), peak / 1024, absolute / 1024);
    if (result.status == "failed") {
        std::printf("  error: %s\n", result.error.c_str());
    }
    std::fflush(stdout);
}

// Brings any picture to three bands so that two can be subtracted: grey is repeated three times,
// and a band beyond the third, such as alpha, is dropped. As doubles, the differences keep their
// sign and fraction.
VImage as_rgb(VImage image) {
    if (image.bands() < 3) {
        image = image.extract_band(0).bandjoin({image.extract_band(0), image.extract_band(0)});
    }
    return image.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_DOUBLE);
}

// Peak signal-to-noise ratio in decibels, higher meaning closer. A difference of 5 everywhere
// gives a mean square of 25 and 10 * log10(65025 / 25), about 34.2 dB. Identical pictures would
// divide by zero, so they get 99.
double psnr(const VImage& a, const VImage& b) {
    const VImage diff = as_rgb(a) - as_rgb(b);
    const double mse = (diff * diff).avg();
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The name is more than a label: study_palette_source looks for "16" in it to choose the bit
// depth.
struct PaletteSource {
    const char* name;
    VImage image;
};

// Palette sources of the kinds workbooks carry: charts, text, posterised photos, dithered photos.
std::vector<PaletteSource> palette_sources() {
    const int w = 1200;
    const int h = 800;
    VImage xy = VImage::xyz(w, h);
    VImage x = xy[0];
    VImage y = xy[1];
    auto rgb = [](const VImage& r, const VImage& g, const VImage& b) {
        return r.bandjoin({g, b})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    };
    // Vertical bars 120 pixels wide in steps of 50. At x = 250 the bar number is 2, so red is 100
    // and green, its inverse, is 155.
    const VImage bars = ((x / 120).floor().remainder_const({5}) * 50);
    const VImage chart = rgb(bars, 255 - bars, ((y / 100).floor().remainder_const({2})) * 200);
    const VImage grain =
        VImage::gaussnoise(w, h, VImage::option()->set("sigma", 30.0)).gaussblur(2);
    const VImage photo =
        rgb(x * (255.0 / w) + grain * 0.5, y * (255.0 / h) + grain * 0.4, grain + 20);
    // Dark lines two pixels wide, every 9 columns and every 13 rows, on a light ground: hard edges
    // that resampling turns into many in-between shades.
    const VImage text = rgb(((x % 9 < 2) | (y % 13 < 2)).ifthenelse(30, 250),
                            ((x % 9 < 2) | (y % 13 < 2)).ifthenelse(30, 250),
                            ((x % 9 < 2) | (y % 13 < 2)).ifthenelse(60, 250));
    // A disc of radius 300 (300 * 300 = 90000) round the centre (600, 400) in red, with green
    // split at half the height and blue at half the width.
    const VImage logo =
        rgb(((x - 600) * (x - 600) + (y - 400) * (y - 400) < 90000).ifthenelse(200, 30),
            (y > 400).ifthenelse(120, 60), (x > 600).ifthenelse(220, 90));
    // Both photo rows hold the same pixels; they differ only in the palette size they are saved
    // with.
    return {
        {"bar chart (6 colours)", chart}, {"text on white", text},
        {"logo, flat shapes", logo},      {"photo, 256 colours dithered", photo},
        {"photo, 16 colours", photo},
    };
}

// Both files must stay in place until this returns, since libvips may read the pixels only when
// psnr takes its average.
double psnr_of_files(const fs::path& a, const fs::path& b) {
    return psnr(VImage::new_from_file(travik::path_to_utf8(a).c_str()),
                VImage::new_from_file(travik::path_to_utf8(b).c_str()));
}

// Prints one source's row; counts whether the palette and the RGB PNG beat the source.
void study_palette_source(const PaletteSource& fixture, int& palette_smaller, int& rgb_smaller) {
    // True only for "photo, 16 colours", which is saved with 4 bits per pixel and so at most 16
    // palette entries.
    const bool sixteen = std::string(fixture.name).find("16") != std::string::npos;
    const std::string source =
        encoded(fixture.image, sixteen ? ".png[palette,bitdepth=4]" : ".png[palette]");
    travik::testing::ScratchDir dir;
    const fs::path path = dir / "image1.png";
    travik::testing::write_bytes(path, source);
    // The same pixels the tool decodes, resampled the way it does, saved both ways.
    const VImage decoded = VImage::new_from_file(travik::path_to_utf8(path).c_str());
    // Half of 1200x800 is 600x400, the size that fits the limits named in the table's heading.
    const VImage small =
        decoded.resize(0.5, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
    // Copied first so that small keeps its palette-bit-depth field. The pixels are the same, so
    // the two saves below can differ only through that field.
    VImage plain = small.copy();
    plain.remove("palette-bit-depth");
    travik::save_resized_image(small, dir / "palette.png");
    travik::save_resized_image(plain, dir / "rgb.png");
    // For comparison only: the quantiser without dithering.
    small.pngsave(travik::path_to_utf8(dir / "flat.png").c_str(),
                  VImage::option()
                      ->set("compression", 9)
                      ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                      ->set("palette", true)
                      ->set("dither", 0.0)
                      ->set("strip", true));
    const auto flat_bytes = fs::file_size(dir / "flat.png");
    // The RGB file is the reference for both palette versions, so the figures show what the
    // reduction to a palette costs and leave out the loss from resizing.
    const double flat_db = psnr_of_files(dir / "flat.png", dir / "rgb.png");
    const auto palette_bytes = fs::file_size(dir / "palette.png");
    const auto rgb_bytes = fs::file_size(dir / "rgb.png");
    const double db = psnr_of_files(dir / "palette.png", dir / "rgb.png");
    // Adds to the caller's totals, which must start at 0. A file of exactly the source's size does
    // not count as smaller.
    palette_smaller += palette_bytes < source.size() ? 1 : 0;
    rgb_smaller += rgb_bytes < source.size() ? 1 : 0;
    std::printf("%-30s %9zu %10ju %10ju %9s %9s %6.1f dB   undithered %ju bytes %.1f dB\n",
                fixture.name, source.size(), palette_bytes, rgb_bytes,
                palette_bytes < source.size() ? "yes" : "no",
                rgb_bytes < source.size() ? "yes" : "no", db, flat_bytes, flat_db);
}

void palette_study() {
    const std::vector<PaletteSource> sources = palette_sources();
    std::printf("\npalette PNGs, 1200x800 to fit 600x600 (600x400):\n");
    std::printf("%-30s %9s %10s %10s %9s %9s %8s\n", "source", "bytes", "palette", "RGB", "pal<src",
                "RGB<src", "PSNR");
    int palette_smaller = 0;
    int rgb_smaller = 0;
    for (const PaletteSource& source : sources) {
        study_palette_source(source, palette_smaller, rgb_smaller);
    }
    std::printf("smaller than the source: palette %d of %zu, RGB %d of %zu\n", palette_smaller,
                sources.size(), rgb_smaller, sources.size());
}

}  // namespace

int main() {
    // Comes first because the test pictures below are themselves made with libvips.
    travik::init_image_library();
    const std::string jpeg = camera_jpeg(6000, 4000);
    const std::string png = screenshot_png(3840, 2160);
    // Read before time_picture changes the setting; afterwards the default number would be lost.
    // With a default of 1, both passes measure the same thing.
    const int cores = vips_concurrency_get();
    for (int threads : {1, cores}) {
        time_picture("6000x4000 JPEG", jpeg, "photo.jpg", threads);
        time_picture("3840x2160 PNG screenshot", png, "screen.png", threads);
    }
    palette_study();
    return 0;
}

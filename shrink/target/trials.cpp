#include "shrink/target/trials.h"

#include <vips/vips.h>
#include <vips/vips8>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "shrink/archive/read.h"
#include "shrink/picture/encoders.h"
#include "shrink/picture/resample.h"
#include "shrink/platform.h"

namespace travik {

namespace {

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The member's data, or nothing when it cannot be read whole.
std::string member_data(const ZipReader& archive, const std::string& name) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive.handle(), name.c_str(), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
        return {};
    }
    const std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen(archive.handle(), name.c_str(), 0));
    if (!file) {
        return {};
    }
    std::string data(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_fread(file.get(), data.data(), stat.size);
    return read == static_cast<zip_int64_t>(stat.size) ? data : std::string();
}

// The picture (data: as it came) at scale of its written size, as a pass resamples it; a JPEG
// through shrink-on-load, which keeps its trial cheap.
vips::VImage trial_image(const std::string& data, const PictureSample& picture, double scale,
                         const fs::path& file) {
    const auto side = [scale](std::int64_t value) {
        return static_cast<int>(std::max(1.0, std::round(static_cast<double>(value) * scale)));
    };
    const std::string ext = lower_extension(file);
    if (ext == ".jpg" || ext == ".jpeg") {
        VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
        struct BlobRelease {
            VipsBlob* blob;
            ~BlobRelease() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
        } release{blob};
        return vips::VImage::thumbnail_buffer(
            blob, side(picture.written.width),
            vips::VImage::option()->set("height", 100000)->set("size", VIPS_SIZE_DOWN));
    }
    // Upright and stored sides differ only by a turn; the bytes do not care which way it faces.
    const double of_stored =
        scale * static_cast<double>(std::max(picture.written.width, picture.written.height)) /
        static_cast<double>(std::max(picture.stored.width, picture.stored.height));
    const vips::VImage stored = vips::VImage::new_from_buffer(data, "");
    return upright_resampled(in_device_colours(stored, file), 1,
                             std::max(1, static_cast<int>(std::round(stored.width() * of_stored))),
                             std::max(1, static_cast<int>(std::round(stored.height() * of_stored))));
}

// The bytes of the trial picture, encoded by its extension's encoder.
std::uint64_t trial_bytes(const std::string& data, const PictureSample& picture, double scale,
                          const fs::path& file) {
    encode(in_device_colours(trial_image(data, picture, scale, file), file), file);
    const std::uintmax_t bytes = fs::file_size(file);
    fs::remove(file);
    return bytes;
}

// One picture's trials, encoded into scratch; none when it cannot be tried.
void try_picture(PictureSample& picture, const ZipReader& archive, std::mutex& reading,
                 const fs::path& scratch, std::size_t index) {
    const std::int64_t pixels = picture.stored.width * picture.stored.height;
    if (!picture.shrinks || pixels <= 0 || pixels > TRIAL_MAX_PIXELS) {
        return;
    }
    std::string data;
    {
        const std::lock_guard lock(reading);  // one libzip archive is not read from two threads
        data = member_data(archive, "xl/media/" + picture.name);
    }
    if (data.empty()) {
        return;
    }
    const fs::path file = scratch / ("trial" + std::to_string(index) +
                                     lower_extension(path_from_utf8(picture.name)));
    const double written_scale =
        static_cast<double>(std::max(picture.written.width, picture.written.height)) /
        static_cast<double>(std::max(picture.stored.width, picture.stored.height));
    try {
        for (const double scale : TRIAL_SCALES) {
            picture.trials.emplace_back(written_scale * scale,
                                        trial_bytes(data, picture, scale, file));
        }
    } catch (const std::exception&) {
        picture.trials.clear();  // the passes will show how it goes
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

}  // namespace

void add_trials(PassSample& pass, const fs::path& input, const fs::path& scratch,
                unsigned threads) {
    const ZipReader archive(input);
    std::mutex reading;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < pass.pictures.size(); i = next++) {
            try_picture(pass.pictures[i], archive, reading, scratch, i);
        }
    };
    std::vector<std::thread> workers;
    const unsigned count = std::clamp<unsigned>(threads, 1, 64);
    try {
        for (unsigned i = 1; i < count && i < pass.pictures.size(); ++i) {
            workers.emplace_back([&] {
                work();
                vips_thread_shutdown();  // libvips keeps buffers per thread
            });
        }
    } catch (const std::system_error&) {
        // Fewer threads: the calling one takes what is left.
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    vips_error_clear();
}

}  // namespace travik

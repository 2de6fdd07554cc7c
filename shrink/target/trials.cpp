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
#include <span>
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

// The picture (data: as it came) at size (upright), as a pass resamples it: a JPEG through
// shrink-on-load, which keeps its trial cheap; any other from decoded, the picture decoded once
// for all its trials.
vips::VImage trial_image(const std::string& data, const vips::VImage& decoded, PixelSize size) {
    if (decoded.is_null()) {
        VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
        struct BlobRelease {
            VipsBlob* blob;
            ~BlobRelease() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
        } release{blob};
        // Turned upright on load, as the pass turns it.
        return vips::VImage::thumbnail_buffer(
            blob, static_cast<int>(size.width),
            vips::VImage::option()->set("height", 100000)->set("size", VIPS_SIZE_DOWN));
    }
    // Upright and stored sides differ only by a turn; the bytes do not care which way it faces.
    const bool turned = (decoded.width() > decoded.height()) != (size.width > size.height);
    const auto width = static_cast<int>(turned ? size.height : size.width);
    const auto height = static_cast<int>(turned ? size.width : size.height);
    return upright_resampled(decoded, 1, width, height);
}

// The bytes of the trial picture, encoded by its extension's encoder.
std::uint64_t trial_bytes(const std::string& data, const vips::VImage& decoded, PixelSize size,
                          const fs::path& file) {
    encode(in_device_colours(trial_image(data, decoded, size), file), file);
    const std::uintmax_t bytes = fs::file_size(file);
    fs::remove(file);
    return bytes;
}

std::int64_t longer(PixelSize size) { return std::max(size.width, size.height); }

bool is_lossy(const fs::path& name) {
    const std::string ext = lower_extension(name);
    return ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// The sizes still to try for a picture: those the factors give that it does not have yet.
std::vector<PixelSize> sizes_to_try(const SizeModel& model, const PictureSample& picture,
                                    std::size_t index, std::span<const double> factors,
                                    bool lossless_only) {
    std::vector<PixelSize> sizes;
    const std::int64_t pixels = picture.stored.width * picture.stored.height;
    if (!picture.shrinks || pixels <= 0 || pixels > TRIAL_MAX_PIXELS ||
        (lossless_only && is_lossy(path_from_utf8(picture.name)))) {
        return sizes;
    }
    const auto stored_side = static_cast<double>(longer(picture.stored));
    for (const double factor : factors) {
        const PixelSize size = model.size_at(index, factor);
        const std::int64_t side = longer(size);
        const bool known =
            side >= longer(picture.stored) || (picture.resized && side == longer(picture.written)) ||
            std::any_of(picture.trials.begin(), picture.trials.end(), [&](const auto& trial) {
                return std::abs(trial.first * stored_side - static_cast<double>(side)) < 0.5;
            }) ||
            std::any_of(sizes.begin(), sizes.end(), [&](PixelSize s) { return s == size; });
        if (!known) {
            sizes.push_back(size);
        }
    }
    return sizes;
}

// One picture's trials, encoded into scratch; none when it cannot be tried.
void try_picture(PictureSample& picture, const std::vector<PixelSize>& sizes,
                 const ZipReader& archive, std::mutex& reading, const fs::path& scratch,
                 std::size_t index) {
    if (sizes.empty()) {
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
    const fs::path file = scratch / ("t" + std::to_string(index) +
                                     lower_extension(path_from_utf8(picture.name)));
    const auto stored_side = static_cast<double>(longer(picture.stored));
    std::vector<std::pair<double, std::uint64_t>> made;
    try {
        const std::string ext = lower_extension(file);
        // Decoded once: a PNG's decoding costs about what encoding it at a trial's size does.
        // The pass holds it whole in memory as well.
        const vips::VImage decoded =
            ext == ".jpg" || ext == ".jpeg"
                ? vips::VImage()
                : in_device_colours(vips::VImage::new_from_buffer(data, ""), file).copy_memory();
        for (const PixelSize size : sizes) {
            const double bytes =
                static_cast<double>(trial_bytes(data, decoded, size, file)) * picture.packed;
            made.emplace_back(static_cast<double>(longer(size)) / stored_side,
                              static_cast<std::uint64_t>(std::llround(bytes)));
        }
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return;  // the passes will show how it goes
    }
    picture.trials.insert(picture.trials.end(), made.begin(), made.end());
}

}  // namespace

void add_trials(PassSample& pass, const SizeModel& model, std::span<const double> factors,
                std::span<const double> lossless_factors, const fs::path& input,
                const fs::path& scratch, unsigned threads) {
    std::vector<std::vector<PixelSize>> sizes;
    for (std::size_t i = 0; i < pass.pictures.size(); ++i) {
        sizes.push_back(sizes_to_try(model, pass.pictures[i], i, factors, false));
        for (const PixelSize size : sizes_to_try(model, pass.pictures[i], i, lossless_factors, true)) {
            if (std::find(sizes.back().begin(), sizes.back().end(), size) == sizes.back().end()) {
                sizes.back().push_back(size);
            }
        }
    }
    const ZipReader archive(input);
    std::mutex reading;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < pass.pictures.size(); i = next++) {
            try_picture(pass.pictures[i], sizes[i], archive, reading, scratch, i);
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

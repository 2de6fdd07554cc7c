#include "shrink/target/trials.h"

#include <vips/vips8>
#include <zip.h>

#include <cmath>
#include <memory>
#include <string>

#include "shrink/archive/read.h"
#include "shrink/picture/encoders.h"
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

// The bytes of the picture at scale of its written size, encoded by its extension's encoder.
std::uint64_t trial_bytes(const std::string& data, const PictureSample& picture, double scale,
                          const fs::path& file) {
    const auto width = static_cast<int>(
        std::max<double>(1.0, std::round(static_cast<double>(picture.written.width) * scale)));
    // Shrink-on-load keeps a JPEG's trial cheap; the height is left to the proportions.
    VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
    struct BlobRelease {
        VipsBlob* blob;
        ~BlobRelease() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
    } release{blob};
    const vips::VImage small = vips::VImage::thumbnail_buffer(
        blob, width, vips::VImage::option()->set("height", 100000)->set("size", VIPS_SIZE_DOWN));
    encode(in_device_colours(small, file), file);
    const std::uintmax_t bytes = fs::file_size(file);
    fs::remove(file);
    return bytes;
}

}  // namespace

void add_trials(PassSample& pass, const fs::path& output, const fs::path& scratch) {
    const ZipReader archive(output);
    for (PictureSample& picture : pass.pictures) {
        const std::int64_t pixels = picture.written.width * picture.written.height;
        if (!picture.shrinks || pixels <= 0 || pixels > TRIAL_MAX_PIXELS) {
            continue;
        }
        const std::string data = member_data(archive, "xl/media/" + picture.name);
        if (data.empty()) {
            continue;
        }
        const fs::path file = scratch / ("trial" + lower_extension(path_from_utf8(picture.name)));
        const double written_scale =
            static_cast<double>(std::max(picture.written.width, picture.written.height)) /
            static_cast<double>(std::max(picture.stored.width, picture.stored.height));
        try {
            for (const double scale : TRIAL_SCALES) {
                picture.trials.emplace_back(written_scale * scale,
                                            trial_bytes(data, picture, scale, file));
            }
        } catch (const std::exception&) {
            picture.trials.clear();  // the pass itself will say how it goes
            vips_error_clear();
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    }
}

}  // namespace travik

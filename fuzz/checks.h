// What the fuzz targets demand of every input, shared with the regression test that replays the
// inputs they found. Each check returns what went wrong, or an empty text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/errors.h"
#include "shrink/picture/image.h"
#include "shrink/picture/picture_header.h"

namespace travik::fuzz {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything under destination, links not followed: only regular files and folders, and their
// bytes together no more than the members declared.
inline std::string check_extracted(const fs::path& destination, std::uintmax_t declared) {
    std::uintmax_t written = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(destination, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_regular_file(status)) {
            written += fs::file_size(it->path());
        } else if (!fs::is_directory(status)) {
            return "extracted something that is neither a file nor a folder: " +
                   it->path().string();
        }
    }
    if (ec) {
        return "cannot walk the destination: " + ec.message();
    }
    if (written > declared) {
        return "extracted " + std::to_string(written) + " bytes, members declare " +
               std::to_string(declared);
    }
    return "";
}

// bytes as a workbook in the empty folder scratch: the integrity test and the safe extraction
// fail cleanly or succeed, and nothing lands outside the destination.
inline std::string check_archive_input(std::string_view bytes, const fs::path& scratch) {
    const fs::path input = scratch / "input.xlsx";
    const fs::path destination = scratch / "out";
    write_file(input, bytes);
    fs::create_directory(destination);
    std::string problem;
    try {
        const ZipReader archive(input);
        (void)test_archive(archive);
        try {
            safe_extract_excel(archive, destination);
        } catch (const ArchiveError&) {
            // Refused or failed: what was written before the failure is still checked below.
        }
        problem = check_extracted(destination, declared_total_size(archive));
    } catch (const ArchiveError&) {
        // Not an archive libzip accepts.
    }
    // A member that escaped the destination would land beside it first.
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
        if (problem.empty() && entry.path() != input && entry.path() != destination) {
            problem = "a member escaped the destination: " + entry.path().string();
        }
    }
    fs::remove_all(destination);
    fs::remove(input);
    return problem;
}

// data as the image target reads it, in the empty folder scratch: the first byte chooses the
// extension, the second the limits, the rest is the picture. The picture is skipped, resized or
// failed; only a smaller, fitting picture replaces the file; no temporary file stays behind.
inline std::string check_image_input(std::string_view data, const fs::path& scratch) {
    if (data.size() < 2) {
        return "";
    }
    const auto first = static_cast<std::uint8_t>(data[0]);
    const auto second = static_cast<std::uint8_t>(data[1]);
    const std::string_view extension = SUPPORTED_IMAGES[first % SUPPORTED_IMAGES.size()];
    // 101 to 341 on each side, so that small pictures are resized as often as they are skipped.
    const std::int64_t max_width = 101 + (second & 0xF) * 16;
    const std::int64_t max_height = 101 + (second >> 4) * 16;
    const std::string bytes(data.substr(2));

    const fs::path picture = scratch / ("image1" + std::string(extension));
    write_file(picture, bytes);
    const ImageResult result = resize_one_image(picture, max_width, max_height);

    std::string problem;
    const std::string after = read_file(picture);
    if (result.status == "resized") {
        if (after.size() >= bytes.size()) {
            problem = "resized picture is not smaller";
        } else if (result.new_size.width > max_width || result.new_size.height > max_height ||
                   result.new_size.width < 1 || result.new_size.height < 1) {
            problem = "resized picture does not fit the limits";
        }
    } else if (result.status == "skipped" || result.status == "failed") {
        if (after != bytes) {
            problem = result.status + " picture was changed";
        } else if (result.status == "failed" && result.error.empty()) {
            problem = "failed picture without a message";
        }
    } else {
        problem = "unknown status " + result.status;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
        if (problem.empty() && entry.path() != picture) {
            problem = "left behind: " + entry.path().string();
        }
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    return problem;
}

// bytes as a picture file in the empty folder scratch: the header parser never throws, reports
// only sizes of at least one pixel a side, and leaves the file as it was.
inline std::string check_picture_header_input(std::string_view bytes, const fs::path& scratch) {
    const fs::path picture = scratch / "image1.bin";
    write_file(picture, bytes);
    std::string problem;
    try {
        if (const std::optional<PixelSize> size = read_picture_dimensions(picture)) {
            if (size->width < 1 || size->height < 1) {
                problem = "header size " + std::to_string(size->width) + " x " +
                          std::to_string(size->height);
            }
        }
    } catch (const std::exception& error) {
        problem = std::string("the header parser threw: ") + error.what();
    }
    if (problem.empty() && read_file(picture) != bytes) {
        problem = "the header parser changed the file";
    }
    fs::remove(picture);
    return problem;
}

}  // namespace travik::fuzz

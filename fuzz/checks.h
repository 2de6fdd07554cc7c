// What the fuzz targets demand of every input, shared with the regression test that replays the
// inputs they found. Each check returns what went wrong, or an empty text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// Every file under folder by its path below it, with its bytes; every folder with a "/" after
// its path.
inline std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        if (it->is_directory(ec)) {
            files.emplace(name + "/", "");
        } else if (it->is_regular_file(ec)) {
            files.emplace(name, read_file(it->path()));
        }
    }
    return files;
}

// What an extraction came to: the damaged member it found, the failure it threw, or the
// stored names and files it wrote.
struct Extraction {
    std::optional<MemberFailure> damaged;
    std::optional<std::string> failure;
    StoredNames names;
    std::map<std::string, std::string> files;
};

// The integrity test and then the safe extraction, as two passes over the archive.
inline Extraction extract_in_two_passes(const ZipReader& archive, const fs::path& destination) {
    Extraction out;
    try {
        if (!(out.damaged = find_damaged_member(archive))) {
            out.names = safe_extract_excel(archive, destination);
            out.files = files_under(destination);
        }
    } catch (const ArchiveError& error) {
        out.failure = error.what();
    }
    return out;
}

// The one pass the job makes, copying every member's bytes up to a small limit as it goes.
// Sets problem when the pass tells of members out of order or its copies differ from the files.
inline Extraction extract_in_one_pass(const ZipReader& archive, const fs::path& destination,
                                      std::string& problem) {
    Extraction out;
    std::vector<PlacedMember> plan;
    std::vector<KeptBytes> kept;
    std::vector<std::size_t> extracted;
    ExtractionWatch watch;
    watch.planned = [&](const fs::path&, const std::vector<PlacedMember>& members) {
        plan = members;
        kept.resize(members.size());
    };
    watch.keep = [&](std::size_t position) {
        kept.at(position).limit = 1024;
        return &kept.at(position);
    };
    watch.extracted = [&](std::size_t position) { extracted.push_back(position); };
    try {
        TestedExtraction tested = test_and_extract_excel(archive, destination, watch);
        out.damaged = std::move(tested.damaged);
        out.names = std::move(tested.names);
        if (!out.damaged) {
            out.files = files_under(destination);
        }
    } catch (const ArchiveError& error) {
        out.failure = error.what();
    }
    for (std::size_t i = 0; i < extracted.size() && problem.empty(); ++i) {
        const std::size_t position = extracted[i];
        if (position >= plan.size() || (i > 0 && position <= extracted[i - 1])) {
            problem = "a member extracted out of order: " + std::to_string(position);
        } else if (!plan[position].directory && !kept[position].dropped &&
                   kept[position].bytes != read_file(plan[position].target)) {
            problem = "the copy of a member differs from its file: " + plan[position].name;
        }
    }
    return out;
}

inline std::string failure_text(const std::optional<MemberFailure>& damaged) {
    return damaged ? damaged->name + " (" + damaged->reason + ")" : std::string("none");
}

// How the one pass differs from the two, or an empty text.
inline std::string compare_extractions(const Extraction& two, const Extraction& one) {
    if (failure_text(two.damaged) != failure_text(one.damaged)) {
        return "damaged member " + failure_text(one.damaged) + " in one pass, " +
               failure_text(two.damaged) + " in two";
    }
    if (two.failure != one.failure) {
        return "failure \"" + one.failure.value_or("none") + "\" in one pass, \"" +
               two.failure.value_or("none") + "\" in two";
    }
    if (two.damaged || two.failure) {
        return "";
    }
    if (two.files != one.files) {
        return "the one pass wrote other files than the two";
    }
    for (const auto& [name, stored] : two.names) {
        const auto found = one.names.find(name);
        if (found == one.names.end() || found->second.bytes != stored.bytes ||
            found->second.utf8 != stored.utf8) {
            return "another stored name for " + name;
        }
    }
    return two.names.size() == one.names.size() ? "" : "another number of stored names";
}

// Whatever lies in scratch besides input and destination escaped the extraction.
inline std::string check_nothing_beside(const fs::path& scratch, const fs::path& input,
                                        const fs::path& destination) {
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
        if (entry.path() != input && entry.path() != destination) {
            return "a member escaped the destination: " + entry.path().string();
        }
    }
    return "";
}

// bytes as a workbook in the empty folder scratch: the integrity test and the safe extraction,
// in two passes and in the job's one, fail cleanly or succeed, and nothing lands outside the
// destination. The one pass finds what the two find, and writes what they write.
inline std::string check_archive_input(std::string_view bytes, const fs::path& scratch) {
    const fs::path input = scratch / "input.xlsx";
    const fs::path destination = scratch / "out";
    write_file(input, bytes);
    std::string problem;
    try {
        const ZipReader archive(input);
        const std::uintmax_t declared = declared_total_size(archive);
        fs::create_directory(destination);
        const Extraction two = extract_in_two_passes(archive, destination);
        // What was written before a failure is checked too.
        problem = check_extracted(destination, declared);
        if (problem.empty()) {
            problem = check_nothing_beside(scratch, input, destination);
        }
        fs::remove_all(destination);
        fs::create_directory(destination);
        if (problem.empty()) {
            const Extraction one = extract_in_one_pass(archive, destination, problem);
            for (const std::string& next :
                 {check_extracted(destination, declared),
                  check_nothing_beside(scratch, input, destination),
                  compare_extractions(two, one)}) {
                if (problem.empty()) {
                    problem = next;
                }
            }
        }
    } catch (const ArchiveError&) {
        // Not an archive libzip accepts.
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch);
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

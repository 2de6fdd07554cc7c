#include "shrink/archive/read.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "shrink/archive/common.h"
#include "shrink/archive/layout.h"
#include "shrink/archive/member_reader.h"
#include "shrink/errors.h"
#include "shrink/job/pool.h"
#include "shrink/platform.h"
#include "shrink/printable.h"

namespace travik {

namespace {

// Opened through one file handle: libzip opening a name itself reads the file's size by name and
// then opens it, so a workbook saved anew in between (written aside, renamed over) was read at
// the old size and failed as "Premature end of file". A name that cannot be opened here goes to
// libzip as before, which says why in its own words.
zip_t* open_archive(const fs::path& path, int& code) {
    // Read-only: the user's workbook is never written, whatever happens.
    constexpr int FLAGS = ZIP_RDONLY | ZIP_CHECKCONS;
    std::FILE* file = open_file_for_reading(path);
    if (file == nullptr) {
        return zip_open(zip_file_name(path).c_str(), FLAGS, &code);
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (source == nullptr) {
        std::fclose(file);
    }
    zip_t* archive = source != nullptr ? zip_open_from_source(source, FLAGS, &error) : nullptr;
    if (archive == nullptr) {
        code = zip_error_code_zip(&error);
        if (source != nullptr) {
            zip_source_free(source);
        }
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace

ZipReader::ZipReader(const fs::path& path) : path_(path) {
    int code = 0;
    archive_ = open_archive(path, code);
    if (archive_ == nullptr) {
        std::string message = libzip_message(code);
        if (code == ZIP_ER_EXISTS) {
            if (const std::optional<std::string> twice = first_repeated_name(path)) {
                message += ": " + printable(*twice);
            }
        } else if (is_ole_compound_file(path)) {
            message += "\n" + std::string(ENCRYPTED_WORKBOOK);
        }
        throw ArchiveError(message);
    }
}

ZipReader::~ZipReader() {
    if (archive_ != nullptr) {
        zip_discard(archive_);
    }
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), path_(std::move(other.path_)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
    if (this != &other) {
        if (archive_ != nullptr) {
            zip_discard(archive_);
        }
        archive_ = std::exchange(other.archive_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::vector<std::string> ZipReader::member_names() const {
    std::vector<std::string> names;
    const zip_uint64_t count = member_count(archive_);
    names.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < count; ++i) {
        names.push_back(member_name(archive_, i));
    }
    return names;
}

std::optional<MemberFailure> overlapping_member(const ZipReader& archive) {
    const zip_uint64_t count = member_count(archive.handle());
    if (const std::optional<std::size_t> overlapping = first_overlapping_member(archive.path());
        overlapping && *overlapping < count) {
        return MemberFailure{member_name(archive.handle(), *overlapping),
                             "Member data overlaps another member's data"};
    }
    return std::nullopt;
}

std::optional<MemberFailure> find_damaged_member(const ZipReader& archive) {
    // Before a single byte is inflated: a bomb's shared stream would be expanded each time.
    if (std::optional<MemberFailure> overlapping = overlapping_member(archive)) {
        return overlapping;
    }
    return first_damaged_member(archive.handle(), 0);
}

std::optional<MemberFailure> member_data_failure(zip_t* archive, zip_uint64_t index,
                                                 std::vector<char>& buffer) {
    MemberReader reader(archive, index);
    while (true) {
        const std::optional<std::size_t> got = reader.read(buffer.data(), buffer.size());
        if (!got) {
            return MemberFailure{member_name(archive, index), reader.error()};
        }
        if (*got == 0) {
            return std::nullopt;
        }
    }
}

std::optional<MemberFailure> first_damaged_member(zip_t* archive, zip_uint64_t first) {
    const zip_uint64_t count = member_count(archive);
    std::vector<char> buffer(CHUNK_SIZE);
    for (zip_uint64_t i = first; i < count; ++i) {
        if (std::optional<MemberFailure> failure = member_data_failure(archive, i, buffer)) {
            return failure;
        }
    }
    return std::nullopt;
}

std::optional<std::string> test_archive(const ZipReader& archive) {
    if (std::optional<MemberFailure> failure = find_damaged_member(archive)) {
        return std::move(failure->name);
    }
    return std::nullopt;
}

namespace {

// Members handed out one at a time to the readers of one archive.
struct MemberQueue {
    zip_uint64_t count = 0;
    std::atomic<zip_uint64_t> next{0};
    std::atomic<bool> failed{false};  // a member failed to read back
    // A reader failed for a reason of its own (out of memory): the answer is not known.
    std::atomic<bool> unsure{false};
};

void test_members(zip_t* archive, MemberQueue& queue) noexcept try {
    std::vector<char> buffer(CHUNK_SIZE);
    for (zip_uint64_t i; !queue.failed.load() && (i = queue.next.fetch_add(1)) < queue.count;) {
        if (member_data_failure(archive, i, buffer)) {
            queue.failed.store(true);
        }
    }
} catch (...) {
    queue.unsure.store(true);
}

}  // namespace

std::optional<std::string> test_archive(const ZipReader& archive, WorkerPool* pool) {
    if (std::optional<MemberFailure> overlapping = overlapping_member(archive)) {
        return std::move(overlapping->name);
    }
    MemberQueue queue;
    queue.count = member_count(archive.handle());
    {
        // Each helper reads through an archive handle of its own (one handle is never read from
        // two threads); the caller reads through the one given, so that every member is tested
        // even when no helper starts or one cannot open the file.
        TaskGroup helpers(pool);
        const auto wanted = std::min<zip_uint64_t>(queue.count, std::max(helpers.width(), 1U)) - 1;
        for (zip_uint64_t i = 0; !helpers.is_inline() && queue.count > 0 && i < wanted; ++i) {
            helpers.submit([&queue, path = archive.path()] {
                std::optional<ZipReader> own;
                try {
                    own.emplace(path);
                } catch (...) {
                    return;  // the others test its share
                }
                test_members(own->handle(), queue);
            });
        }
        test_members(archive.handle(), queue);
        helpers.wait_all();
    }
    // Which member comes first among those failing, and whether a failure is owed to the extra
    // readers' memory, the test one member after another tells: it runs again then, so the
    // answer is always the one-reader answer (a damaged output is rare).
    if (queue.failed.load() || queue.unsure.load()) {
        return test_archive(archive);
    }
    return std::nullopt;
}

std::uintmax_t declared_total_size(const ZipReader& archive) {
    constexpr std::uintmax_t most = std::numeric_limits<std::uintmax_t>::max();
    std::uintmax_t total = 0;
    const zip_uint64_t count = member_count(archive.handle());
    for (zip_uint64_t i = 0; i < count; ++i) {
        const std::uintmax_t size = declared_size(archive.handle(), i).value_or(0);
        total = size > most - total ? most : total + size;
    }
    return total;
}

void require_free_space(std::uintmax_t needed, std::uintmax_t available) {
    if (needed > available) {
        throw ArchiveError(std::make_error_code(std::errc::no_space_on_device).message());
    }
}

void require_free_space(std::uintmax_t needed, std::uintmax_t available, const fs::path& folder) {
    if (needed > available) {
        fail_with_path(std::make_error_code(std::errc::no_space_on_device).message(), folder);
    }
}

}  // namespace travik

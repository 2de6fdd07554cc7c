#include "shrink/archive/write.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "shrink/archive/common.h"
#include "shrink/archive/deflate_pipeline.h"
#include "shrink/archive/read.h"
#include "shrink/job/pool.h"
#include "shrink/errors.h"
#include "shrink/platform.h"
#include "shrink/printable.h"
#include "shrink/replace.h"
#include "texts/texts.h"

namespace travik {

namespace {

// Unix mode written for every packed member, so other tools extract ordinary files.
constexpr zip_uint32_t PACKED_UNIX_MODE = 0100644;

// Depth first, each folder's entries sorted by name, so the same folder always packs the same.
void walk_files(const fs::path& folder, const std::string& prefix,
                const std::vector<fs::path>& leave_out, std::vector<PackEntry>& out) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) {
        fail_with_code(ec, folder);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                  return a.path().filename() < b.path().filename();
              });
    for (const fs::directory_entry& entry : entries) {
        const std::string file_name = path_to_utf8(entry.path().filename());
        const std::string name = prefix.empty() ? file_name : prefix + "/" + file_name;
        // Before its status is asked: what is left out may come and go meanwhile.
        if (std::find(leave_out.begin(), leave_out.end(), entry.path()) != leave_out.end()) {
            continue;
        }
        // Links are not followed: a folder link could loop and a file link is not our data.
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) {
            fail_with_code(ec, entry.path());
        }
        if (fs::is_directory(status)) {
            walk_files(entry.path(), name, leave_out, out);
        } else if (fs::is_regular_file(status)) {
            out.push_back({name, entry.path()});
        }
    }
}

std::time_t local_time_of(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// ZIP stores local date and time from 1980 to 2107; times outside are clamped, not wrapped.
std::time_t member_time(const fs::path& file) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    if (ec) {
        fail_with_code(ec, file);
    }
    const auto system = std::chrono::file_clock::to_sys(written);
    const std::time_t time = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
    const std::time_t earliest = local_time_of(1980, 1, 1, 0, 0, 0);
    const std::time_t latest = local_time_of(2107, 12, 31, 23, 59, 58);
    return std::clamp(time, earliest, latest);
}

// libzip deletes an archive that ends up without members, so an empty one is written by hand:
// the end-of-central-directory record alone.
void write_empty_archive(const fs::path& path) {
    static constexpr char END_RECORD[22] = {'P', 'K', 5, 6};
    try {
        remove_leftover(path);  // the empty placeholder that packing made
        NewFile out(path);
        out.write(std::string_view(END_RECORD, sizeof END_RECORD));
        out.finish(false);
    } catch (const FileError& error) {
        throw ArchiveError(error.what());
    }
}

class ZipWriter {
  public:
    ZipWriter(const fs::path& path, const std::atomic<bool>* cancel, const StoredNames* stored)
        : path_(path), cancel_(cancel), stored_(stored) {
        int code = 0;
        archive_ = zip_open(zip_file_name(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (archive_ == nullptr) {
            fail_with_path(libzip_message(code), path);
        }
        if (cancel_ != nullptr) {
            // libzip asks while it writes, also in the middle of members it deflates itself.
            zip_register_cancel_callback_with_state(
                archive_,
                [](zip_t*, void* flag) {
                    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
                },
                nullptr, const_cast<std::atomic<bool>*>(cancel_));
        }
    }
    ~ZipWriter() {
        if (archive_ != nullptr) {
            zip_discard(archive_);
        }
        for (DeflatedSource& source : sources_) {
            zip_error_fini(&source.error);
        }
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A member that libzip deflates with zlib as it writes, reading the file a chunk at a time.
    void add_streamed(const PackEntry& entry) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source =
            zip_source_file_create(zip_file_name(entry.file).c_str(), 0, 0, &error);
        if (source == nullptr) {
            const std::string text = libzip_message(&error);
            zip_error_fini(&error);
            fail_with_path(text, entry.file);
        }
        zip_error_fini(&error);
        const zip_uint64_t index = add(entry, source);
        if (zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 9) != 0) {
            throw ArchiveError(std::string(zip_strerror(archive_)) + ": " + entry.name);
        }
    }

    // A member whose Deflate stream the pipeline makes; libzip copies it unchanged.
    void add_deflated(const PackEntry& entry, DeflatePipeline& pipeline, std::size_t index) {
        DeflatedSource& context = sources_.emplace_back();
        context.pipeline = &pipeline;
        context.index = index;
        context.failure = &failure_;
        zip_error_init(&context.error);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(deflated_source, &context, &error);
        if (source == nullptr) {
            const std::string text = libzip_message(&error);
            zip_error_fini(&error);
            throw ArchiveError(text + ": " + entry.name);
        }
        zip_error_fini(&error);
        add(entry, source);
    }

    void close() {
        if (zip_close(archive_) != 0) {
            if (failure_) {
                std::rethrow_exception(failure_);
            }
            throw_if_cancelled(cancel_);
            fail_with_path(zip_strerror(archive_), path_);
        }
        archive_ = nullptr;
    }

  private:
    zip_uint64_t add(const PackEntry& entry, zip_source_t* source) {
        const StoredName* stored = stored_name(entry.name);
        // libzip writes the bytes unchanged either way; only a name given as UTF-8 is marked so.
        const zip_int64_t added = zip_file_add(
            archive_, stored != nullptr ? stored->bytes.c_str() : entry.name.c_str(), source,
            stored == nullptr || stored->utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS);
        if (added < 0) {
            zip_source_free(source);
            throw ArchiveError(std::string(zip_strerror(archive_)) + ": " + entry.name);
        }
        const auto index = static_cast<zip_uint64_t>(added);
        if (zip_file_set_mtime(archive_, index, member_time(entry.file), 0) != 0 ||
            zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX,
                                             PACKED_UNIX_MODE << 16) != 0) {
            throw ArchiveError(std::string(zip_strerror(archive_)) + ": " + entry.name);
        }
        return index;
    }

    const StoredName* stored_name(const std::string& name) const {
        if (stored_ == nullptr) {
            return nullptr;
        }
        const auto found = stored_->find(name);
        return found != stored_->end() ? &found->second : nullptr;
    }

    fs::path path_;
    const std::atomic<bool>* cancel_;
    const StoredNames* stored_;
    zip_t* archive_ = nullptr;
    // Addresses handed to libzip: a deque never moves its elements.
    std::deque<DeflatedSource> sources_;
    std::exception_ptr failure_;
};

// Whatever has the temporary name goes, unfollowed; then the name is taken by a new, empty
// file with the model's permission bits, which libzip gives the archive it writes in its place,
// so the output is never more readable than its input, not even while it is written.
void claim_temporary(const fs::path& temporary, const fs::path& model) {
    try {
        remove_leftover(temporary);
        NewFile(temporary, 0666).finish(false);
        if (!model.empty()) {
            limit_permissions_to(model, temporary);
        }
    } catch (const FileError& error) {
        throw ArchiveError(error.what());
    }
}

}  // namespace

std::vector<PackEntry> list_pack_entries(const fs::path& source,
                                         const std::vector<std::string>& preferred_order,
                                         const std::vector<fs::path>& leave_out) {
    std::vector<PackEntry> walked;
    walk_files(source, "", leave_out, walked);

    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        position.emplace(walked[i].name, i);
    }
    std::vector<PackEntry> ordered;
    ordered.reserve(walked.size());
    std::vector<bool> taken(walked.size(), false);
    auto take = [&](const std::string& name) {
        const auto found = position.find(name);
        if (found != position.end() && !taken[found->second]) {
            taken[found->second] = true;
            ordered.push_back(walked[found->second]);
        }
    };
    // Readers of workbooks look for the content types first.
    take("[Content_Types].xml");
    for (const std::string& name : preferred_order) {
        take(slash_name(name));
    }
    for (std::size_t i = 0; i < walked.size(); ++i) {
        if (!taken[i]) {
            ordered.push_back(walked[i]);
        }
    }
    return ordered;
}

void write_pack_entries(const std::vector<PackEntry>& entries, const fs::path& path,
                        const PackOptions& options) {
    if (entries.empty()) {
        write_empty_archive(path);
        return;
    }
    // Declared before the writer, so that it outlives every source libzip still holds.
    DeflatePipeline pipeline(entries, options);
    ZipWriter writer(path, options.cancel, options.stored_names);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (pipeline.in_memory(i)) {
            writer.add_deflated(entries[i], pipeline, i);
        } else {
            writer.add_streamed(entries[i]);
        }
    }
    writer.close();
}

void test_and_install(const fs::path& temporary, const fs::path& output, const fs::path& model,
                      WorkerPool* pool) {
    {
        const ZipReader written(temporary);
        if (std::optional<std::string> bad = test_archive(written, pool)) {
            throw ArchiveError("Output archive test failed: " + printable(*bad));
        }
    }
    try {
        if (!model.empty()) {
            // Again: libzip took the bits from whatever had the name when it began.
            limit_permissions_to(model, temporary);
            copy_download_mark(model, temporary);
        }
        replace_file(temporary, output);
    } catch (const FileError& error) {
        // A tested archive that cannot take the output's place is of no use to anyone.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw ArchiveError(file_error_text(error));
    }
}

std::string file_error_text(const FileError& error) {
    if (is_file_held(error.code())) {
        return fill(t(TextKey::file_held), {{"path", path_to_utf8(error.path())}});
    }
    return error.what();
}

void repack_excel(const fs::path& source, const fs::path& output,
                  const std::vector<std::string>& preferred_order, const PackOptions& options) {
    // A folder can never be replaced by the workbook: say so before "<output>.tmp", which may
    // be a file of the user's own ("Documents.tmp" beside the folder "Documents"), is touched.
    const fs::path target = output.empty() ? fs::path(".") : output;
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        fail_with_path(errno_message(EISDIR), target);
    }
    const std::vector<PackEntry> entries =
        list_pack_entries(source, preferred_order, options.leave_out);
    const fs::path temporary = temporary_output_path(output);
    claim_temporary(temporary, options.model);
    try {
        write_pack_entries(entries, temporary, options);
    } catch (...) {
        // libzip removes its own file; the name this packing took goes with it.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    if (!options.once_written) {
        test_and_install(temporary, output, options.model, options.pool);
        return;
    }
    // Whoever comes first runs it: a worker while the test runs, or this thread afterwards, so
    // nothing waits for a worker that is busy elsewhere.
    std::atomic<bool> claimed{false};
    TaskGroup beside(options.pool);
    const std::size_t task = beside.submit([&] {
        if (!claimed.exchange(true)) {
            options.once_written();
        }
    });
    try {
        test_and_install(temporary, output, options.model, options.pool);
    } catch (...) {
        if (claimed.exchange(true) && !beside.is_inline()) {
            try {
                beside.wait(task);
            } catch (...) {
                // The test's or the replace's failure is the one to report.
            }
        }
        throw;
    }
    if (!claimed.exchange(true)) {
        options.once_written();
    } else {
        beside.wait(task);
    }
}

fs::path temporary_output_path(const fs::path& output) {
    fs::path temporary = output;
    temporary += ".tmp";
    return temporary;
}

void remove_temporary_outputs(const fs::path& output) {
    const fs::path temporary = temporary_output_path(output);
    std::error_code ec;
    fs::remove(temporary, ec);
    // libzip's own temporary: the name, a dot and six letters or digits.
    const std::string prefix = path_to_utf8(temporary.filename()) + ".";
    const fs::path folder =
        temporary.parent_path().empty() ? fs::path(".") : temporary.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace travik

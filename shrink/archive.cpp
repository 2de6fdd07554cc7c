#include "shrink/archive.h"
#include "shrink/member_names.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "shrink/errors.h"
#include "shrink/image.h"
#include "shrink/platform.h"
#include "shrink/pool.h"

namespace travik {

namespace {

// Large enough for full-speed reads and writes, small enough that a member of any size
// passes through without being held in memory.
constexpr std::size_t CHUNK_SIZE = 256 * 1024;

// Unix mode written for every packed member, so other tools extract ordinary files.
constexpr zip_uint32_t PACKED_UNIX_MODE = 0100644;

constexpr zip_uint32_t UNIX_FILE_TYPE_MASK = 0xF000;
constexpr zip_uint32_t UNIX_SYMBOLIC_LINK = 0xA000;

// libzip opens files by narrow name; it takes UTF-8 on Windows and the native bytes elsewhere.
std::string zip_file_name(const fs::path& path) {
    return path_to_utf8(path);
}

std::string libzip_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string libzip_message(zip_error_t* error) {
    return zip_error_strerror(error);
}

// errno values belong to the generic category on every platform (the system category is the
// Win32 one on Windows).
std::string errno_message(int code) {
    return std::generic_category().message(code == 0 ? EIO : code);
}

[[noreturn]] void fail_with_path(const std::string& reason, const fs::path& path) {
    throw ArchiveError(reason + ": " + path_to_utf8(path));
}

[[noreturn]] void fail_with_code(const std::error_code& ec, const fs::path& path) {
    fail_with_path(ec.message(), path);
}

std::string member_name(zip_t* archive, zip_uint64_t index) {
    const char* name = zip_get_name(archive, index, 0);
    if (name == nullptr) {
        throw ArchiveError(zip_strerror(archive));
    }
    return name;
}

zip_uint64_t member_count(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    return count < 0 ? 0 : static_cast<zip_uint64_t>(count);
}

std::optional<zip_uint64_t> declared_size(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return std::nullopt;
    }
    return st.size;
}

// An open member whose bytes are read in chunks, never beyond one byte past the declared size:
// that byte is enough to tell that the data runs long, and keeps a forged size from feeding
// an endless stream to the caller.
class MemberReader {
  public:
    MemberReader(zip_t* archive, zip_uint64_t index) : declared_(declared_size(archive, index)) {
        file_ = zip_fopen_index(archive, index, 0);
        if (file_ == nullptr) {
            error_ = zip_strerror(archive);
        }
    }
    ~MemberReader() {
        if (file_ != nullptr) {
            zip_fclose(file_);
        }
    }
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // The next chunk of data (empty at the end); nothing when the data fails, with error() set.
    std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
        if (file_ == nullptr) {
            return std::nullopt;
        }
        zip_uint64_t want = capacity;
        if (declared_) {
            want = std::min<zip_uint64_t>(want, *declared_ - std::min(*declared_, total_) + 1);
        }
        const zip_int64_t got = zip_fread(file_, buffer, want);
        if (got < 0) {
            // Copied now: the text belongs to the file handle that zip_fclose frees.
            error_ = zip_file_strerror(file_);
            return std::nullopt;
        }
        total_ += static_cast<zip_uint64_t>(got);
        if (declared_ && total_ > *declared_) {
            error_ = libzip_message(ZIP_ER_INCONS);
            return std::nullopt;
        }
        if (got == 0) {
            return finish() ? std::optional<std::size_t>(0) : std::nullopt;
        }
        return static_cast<std::size_t>(got);
    }

    const std::string& error() const { return error_; }

  private:
    // The CRC is only checked once the end is reached; zip_fclose reports what the last read
    // did not.
    bool finish() {
        const int code = zip_fclose(file_);
        file_ = nullptr;
        if (code != 0) {
            error_ = libzip_message(code);
            return false;
        }
        if (declared_ && total_ != *declared_) {
            error_ = libzip_message(ZIP_ER_INCONS);
            return false;
        }
        return true;
    }

    std::optional<zip_uint64_t> declared_;
    zip_file_t* file_ = nullptr;
    zip_uint64_t total_ = 0;
    std::string error_;
};

// A member name with "\" read as a separator as well: some writers use it, and Windows would
// follow it whatever the check below decided.
std::string slash_name(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// "C:x" and "C:/x" name a drive on Windows; they are refused everywhere so that an archive is
// judged the same on every system.
bool has_drive_prefix(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

fs::path without_trailing_separator(fs::path path) {
    if (!path.empty() && path.filename().empty() && path.has_relative_path()) {
        return path.parent_path();
    }
    return path;
}

// Whether target is root or lies under it; both are absolute and resolved.
bool is_within(const fs::path& root, const fs::path& target) {
    auto t = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++t) {
        if (r->empty()) {
            continue;  // the empty last element of a root with a trailing separator
        }
        if (t == target.end() || !same_path_names(*r, *t)) {
            return false;
        }
    }
    return true;
}

struct PlannedMember {
    zip_uint64_t index = 0;
    std::string name;
    fs::path target;
    bool directory = false;
};

std::vector<PlannedMember> plan_extraction(zip_t* archive, const fs::path& root) {
    std::vector<PlannedMember> plan;
    const zip_uint64_t count = member_count(archive);
    MemberNames names;
    for (zip_uint64_t i = 0; i < count; ++i) {
        PlannedMember member;
        member.index = i;
        member.name = member_name(archive, i);
        const std::string name = slash_name(member.name);
        member.directory = !name.empty() && name.back() == '/';
        const std::string unsafe = "Unsafe path in Excel archive: " + member.name;
        if (has_drive_prefix(name) || !names.accept(name)) {
            throw ArchiveError(unsafe);
        }
        // An absolute name replaces the root in the join and is then judged like any other.
        member.target = without_trailing_separator(
            resolve_path(without_trailing_separator(root / path_from_utf8(name))));
        if (!is_within(root, member.target)) {
            throw ArchiveError(unsafe);
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) != 0) {
            throw ArchiveError(zip_strerror(archive));
        }
        if (((attributes >> 16) & UNIX_FILE_TYPE_MASK) == UNIX_SYMBOLIC_LINK) {
            throw ArchiveError("Symbolic link is not allowed: " + member.name);
        }
        plan.push_back(std::move(member));
    }
    // A file cannot take the place of the destination folder itself; say so before writing.
    for (const PlannedMember& member : plan) {
        if (!member.directory && member.target == root) {
            throw ArchiveError(errno_message(EISDIR) + ": " + member.name);
        }
    }
    return plan;
}

// Free space of the file system that will hold path, measured at its nearest existing folder.
std::optional<std::uintmax_t> available_space(fs::path path) {
    std::error_code ec;
    while (!path.empty() && !fs::exists(path, ec)) {
        const fs::path parent = path.parent_path();
        if (parent == path) {
            break;
        }
        path = parent;
    }
    const fs::space_info info = fs::space(path, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return info.available;
}

void create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        fail_with_code(ec, folder);
    }
}

void extract_member(zip_t* archive, const PlannedMember& member, std::vector<char>& buffer) {
    if (member.directory) {
        create_folders(member.target);
        return;
    }
    create_folders(member.target.parent_path());
    MemberReader reader(archive, member.index);
    if (!reader.error().empty()) {
        throw ArchiveError(reader.error() + ": " + member.name);
    }
    std::ofstream out;
    out.rdbuf()->pubsetbuf(nullptr, 0);  // chunks go straight to the file, errors surface at once
    errno = 0;
    out.open(member.target, std::ios::binary | std::ios::trunc);
    if (!out) {
        fail_with_path(errno_message(errno), member.target);
    }
    auto discard = [&] {
        out.close();
        std::error_code ignored;
        fs::remove(member.target, ignored);
    };
    while (true) {
        const std::optional<std::size_t> got = reader.read(buffer.data(), buffer.size());
        if (!got) {
            discard();
            throw ArchiveError(reader.error() + ": " + member.name);
        }
        if (*got == 0) {
            break;
        }
        errno = 0;
        out.write(buffer.data(), static_cast<std::streamsize>(*got));
        if (!out) {
            const int code = errno;
            discard();
            fail_with_path(errno_message(code), member.target);
        }
    }
    errno = 0;
    out.close();
    if (!out) {
        const int code = errno;
        discard();
        fail_with_path(errno_message(code), member.target);
    }
}

// ---- packing ----

bool is_resize_temporary_name(const std::string& file_name) {
    return file_name.find(std::string(RESIZE_TMP_MARK) + ".") != std::string::npos;
}

// Depth first, each folder's entries sorted by name, so the same folder always packs the same.
void walk_files(const fs::path& folder, const std::string& prefix, std::vector<PackEntry>& out) {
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
        // Links are not followed: a folder link could loop and a file link is not our data.
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) {
            fail_with_code(ec, entry.path());
        }
        if (fs::is_directory(status)) {
            walk_files(entry.path(), name, out);
        } else if (fs::is_regular_file(status) && !is_resize_temporary_name(file_name)) {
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
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(END_RECORD, sizeof END_RECORD);
    out.close();
    if (!out) {
        fail_with_path(errno_message(errno), path);
    }
}

// How far the deflating workers may run ahead of the writer, in uncompressed bytes: enough to
// keep every core busy, small enough that the members waiting in memory stay a modest amount.
constexpr std::uint64_t DEFLATE_WINDOW = std::uint64_t{256} << 20;

// Deflates the members of one archive for its writer. With a pool, members are deflated side by
// side in archive order, at most DEFLATE_WINDOW ahead of the member being written; without one,
// each is deflated when the writer asks for it.
class DeflatePipeline {
  public:
    DeflatePipeline(const std::vector<PackEntry>& entries, const PackOptions& options)
        : state_(std::make_shared<State>()), pool_(options.pool) {
        state_->slots.resize(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Slot& slot = state_->slots[i];
            slot.file = entries[i].file;
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(entries[i].file, ec);
            // A file that cannot be measured is deflated in memory, where reading it fails with
            // the system's message.
            slot.input = ec ? 0 : size;
            slot.in_memory = !options.zlib && slot.input <= options.max_in_memory;
            if (slot.in_memory && options.deflated != nullptr) {
                const auto found = options.deflated->find(entries[i].name);
                if (found != options.deflated->end() &&
                    still_current(found->second, entries[i].file)) {
                    slot.ready = &found->second;
                }
            }
        }
        std::lock_guard lock(state_->mutex);
        launch(false);
    }
    ~DeflatePipeline() {
        std::unique_lock lock(state_->mutex);
        state_->cancelled = true;
        state_->changed.wait(lock, [&] { return state_->running == 0; });
    }
    DeflatePipeline(const DeflatePipeline&) = delete;
    DeflatePipeline& operator=(const DeflatePipeline&) = delete;

    bool in_memory(std::size_t index) const { return state_->slots[index].in_memory; }

    // Member index, deflated; waits for it, or deflates it here without a pool. Throws the
    // failure of its deflation.
    const DeflatedMember& member(std::size_t index) {
        Slot& slot = state_->slots[index];
        if (slot.ready != nullptr) {
            return *slot.ready;
        }
        if (pool_ == nullptr) {
            if (!slot.done) {
                slot.member = deflate_file(slot.file);
                slot.done = true;
            }
            return slot.member;
        }
        std::unique_lock lock(state_->mutex);
        while (state_->next <= index) {
            launch(true);
        }
        state_->changed.wait(lock, [&] { return slot.done; });
        if (slot.failure) {
            std::rethrow_exception(slot.failure);
        }
        return slot.member;
    }

    // The writer has copied member index: its bytes go and the window moves on.
    void release(std::size_t index) {
        std::lock_guard lock(state_->mutex);
        Slot& slot = state_->slots[index];
        slot.member.data = std::string();
        if (slot.counted) {
            slot.counted = false;
            state_->held -= slot.input;
        }
        if (pool_ != nullptr) {
            launch(false);
        }
    }

  private:
    struct Slot {
        fs::path file;
        std::uint64_t input = 0;
        bool in_memory = false;
        const DeflatedMember* ready = nullptr;
        bool done = false;
        bool counted = false;
        DeflatedMember member;
        std::exception_ptr failure;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Slot> slots;
        std::size_t next = 0;
        std::uint64_t held = 0;
        std::size_t running = 0;
        bool cancelled = false;
    };

    // Starts the members that fit in the window (or the next one at least, when forced).
    // Called with the mutex held.
    void launch(bool force) {
        if (pool_ == nullptr) {
            return;
        }
        State& state = *state_;
        while (state.next < state.slots.size()) {
            Slot& slot = state.slots[state.next];
            if (!slot.in_memory || slot.ready != nullptr) {
                ++state.next;
                continue;
            }
            if (!force && state.held > 0 && state.held + slot.input > DEFLATE_WINDOW) {
                return;
            }
            force = false;
            slot.counted = true;
            state.held += slot.input;
            const std::size_t index = state.next++;
            pool_->submit([shared = state_, index] { run(*shared, index); });
        }
    }

    static void run(State& state, std::size_t index) {
        Slot& slot = state.slots[index];
        {
            std::lock_guard lock(state.mutex);
            if (state.cancelled) {
                slot.done = true;
                state.changed.notify_all();
                return;
            }
            ++state.running;
        }
        DeflatedMember member;
        std::exception_ptr failure;
        try {
            member = deflate_file(slot.file);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(state.mutex);
        slot.member = std::move(member);
        slot.failure = failure;
        slot.done = true;
        --state.running;
        state.changed.notify_all();
    }

    std::shared_ptr<State> state_;
    WorkerPool* pool_;
};

// What libzip reads for a member deflated in memory: the raw Deflate stream with its sizes and
// CRC, which libzip writes as it is, and the flag bits of a level-9 writer.
struct DeflatedSource {
    DeflatePipeline* pipeline = nullptr;
    std::size_t index = 0;
    std::exception_ptr* failure = nullptr;
    const DeflatedMember* member = nullptr;
    // Kept apart from member, whose bytes go once libzip has copied them.
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint32_t crc = 0;
    std::size_t position = 0;
    zip_error_t error{};
};

// General-purpose bits 1 and 2 as 01: "maximum compression", as zlib's level 8 and 9 set them.
constexpr zip_uint16_t MAXIMUM_COMPRESSION_FLAGS = 0x0002;
constexpr zip_uint16_t COMPRESSION_FLAGS_MASK = 0x0006;

zip_int64_t deflated_source(void* context, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
    auto& source = *static_cast<DeflatedSource*>(context);
    // Nothing may be thrown through libzip: a failure is kept for the writer and libzip is told.
    auto fetch = [&]() -> bool {
        if (source.member != nullptr) {
            return true;
        }
        try {
            source.member = &source.pipeline->member(source.index);
            source.size = source.member->size;
            source.compressed_size = source.member->data.size();
            source.crc = source.member->crc;
            return true;
        } catch (...) {
            if (!*source.failure) {
                *source.failure = std::current_exception();
            }
            zip_error_set(&source.error, ZIP_ER_READ, EIO);
            return false;
        }
    };
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source.position = 0;
            return fetch() ? 0 : -1;
        case ZIP_SOURCE_READ: {
            if (!fetch()) {
                return -1;
            }
            if (source.member->data.size() != source.compressed_size) {
                zip_error_set(&source.error, ZIP_ER_INTERNAL, 0);  // read again after release
                return -1;
            }
            const std::size_t left = source.member->data.size() - source.position;
            const std::size_t count =
                static_cast<std::size_t>(std::min<zip_uint64_t>(left, length));
            std::memcpy(data, source.member->data.data() + source.position, count);
            source.position += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
            if (source.member != nullptr && source.position == source.compressed_size) {
                try {
                    source.pipeline->release(source.index);
                } catch (...) {
                    // Only the window's bookkeeping: the member has been written.
                }
            }
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t) || !fetch()) {
                if (length < sizeof(zip_stat_t)) {
                    zip_error_set(&source.error, ZIP_ER_INVAL, 0);
                }
                return -1;
            }
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            st->size = source.size;
            st->comp_size = source.compressed_size;
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = source.crc;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (length < sizeof(zip_file_attributes_t)) {
                zip_error_set(&source.error, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* attributes = static_cast<zip_file_attributes_t*>(data);
            attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
            attributes->general_purpose_bit_flags = MAXIMUM_COMPRESSION_FLAGS;
            attributes->general_purpose_bit_mask = COMPRESSION_FLAGS_MASK;
            return 0;
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source.error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

class ZipWriter {
  public:
    explicit ZipWriter(const fs::path& path) : path_(path) {
        int code = 0;
        archive_ = zip_open(zip_file_name(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (archive_ == nullptr) {
            fail_with_path(libzip_message(code), path);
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
            fail_with_path(zip_strerror(archive_), path_);
        }
        archive_ = nullptr;
    }

  private:
    zip_uint64_t add(const PackEntry& entry, zip_source_t* source) {
        const zip_int64_t added =
            zip_file_add(archive_, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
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

    fs::path path_;
    zip_t* archive_ = nullptr;
    // Addresses handed to libzip: a deque never moves its elements.
    std::deque<DeflatedSource> sources_;
    std::exception_ptr failure_;
};

}  // namespace

ZipReader::ZipReader(const fs::path& path) {
    int code = 0;
    // Read-only: the user's workbook is never written, whatever happens.
    archive_ = zip_open(zip_file_name(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive_ == nullptr) {
        throw ArchiveError(libzip_message(code));
    }
}

ZipReader::~ZipReader() {
    if (archive_ != nullptr) {
        zip_discard(archive_);
    }
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
    if (this != &other) {
        if (archive_ != nullptr) {
            zip_discard(archive_);
        }
        archive_ = std::exchange(other.archive_, nullptr);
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

std::optional<MemberFailure> find_damaged_member(const ZipReader& archive) {
    zip_t* handle = archive.handle();
    std::vector<char> buffer(CHUNK_SIZE);
    const zip_uint64_t count = member_count(handle);
    for (zip_uint64_t i = 0; i < count; ++i) {
        std::string name = member_name(handle, i);
        MemberReader reader(handle, i);
        while (true) {
            const std::optional<std::size_t> got = reader.read(buffer.data(), buffer.size());
            if (!got) {
                return MemberFailure{std::move(name), reader.error()};
            }
            if (*got == 0) {
                break;
            }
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

void safe_extract_excel(const ZipReader& archive, const fs::path& destination) {
    const fs::path root = without_trailing_separator(resolve_path(destination));
    const std::vector<PlannedMember> plan = plan_extraction(archive.handle(), root);
    if (const std::optional<std::uintmax_t> available = available_space(root)) {
        require_free_space(declared_total_size(archive), *available);
    }
    create_folders(root);
    std::vector<char> buffer(CHUNK_SIZE);
    for (const PlannedMember& member : plan) {
        extract_member(archive.handle(), member, buffer);
    }
}

std::vector<PackEntry> list_pack_entries(const fs::path& source,
                                         const std::vector<std::string>& preferred_order) {
    std::vector<PackEntry> walked;
    walk_files(source, "", walked);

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
    ZipWriter writer(path);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (pipeline.in_memory(i)) {
            writer.add_deflated(entries[i], pipeline, i);
        } else {
            writer.add_streamed(entries[i]);
        }
    }
    writer.close();
}

struct MemberPrecompressor::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t submitted = 0;
    std::size_t finished = 0;
    std::size_t running = 0;
    bool cancelled = false;
    DeflatedMembers members;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_done;
};

MemberPrecompressor::MemberPrecompressor(WorkerPool& pool, const std::vector<PackEntry>& entries,
                                         std::uint64_t budget)
    : state_(std::make_shared<State>()) {
    struct Sized {
        const PackEntry* entry;
        std::uintmax_t size;
    };
    std::vector<Sized> sized;
    for (const PackEntry& entry : entries) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(entry.file, ec);
        if (!ec && size <= MAX_IN_MEMORY_DEFLATE) {
            sized.push_back({&entry, size});
        }
    }
    // The largest first: it takes longest, and the small ones fill in around it.
    std::stable_sort(sized.begin(), sized.end(),
                     [](const Sized& a, const Sized& b) { return a.size > b.size; });
    state_->started = std::chrono::steady_clock::now();
    state_->last_done = state_->started;
    std::uint64_t taken = 0;
    for (const Sized& item : sized) {
        if (taken > 0 && taken + item.size > budget) {
            continue;
        }
        taken += item.size;
        ++state_->submitted;
        pool.submit([shared = state_, entry = *item.entry] {
            State& state = *shared;
            {
                std::lock_guard lock(state.mutex);
                if (state.cancelled) {
                    ++state.finished;
                    state.changed.notify_all();
                    return;
                }
                ++state.running;
            }
            std::optional<DeflatedMember> member;
            try {
                member = deflate_file(entry.file);
            } catch (...) {
                // Packing deflates it again and reports the failure where it belongs.
            }
            std::lock_guard lock(state.mutex);
            if (member) {
                state.members.emplace(entry.name, std::move(*member));
            }
            state.last_done = std::chrono::steady_clock::now();
            --state.running;
            ++state.finished;
            state.changed.notify_all();
        });
    }
}

MemberPrecompressor::~MemberPrecompressor() {
    std::unique_lock lock(state_->mutex);
    state_->cancelled = true;
    state_->changed.wait(lock, [&] { return state_->running == 0; });
}

DeflatedMembers MemberPrecompressor::finish() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->finished == state_->submitted; });
    elapsed_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(state_->last_done - state_->started);
    return std::move(state_->members);
}

void test_and_install(const fs::path& temporary, const fs::path& output) {
    {
        const ZipReader written(temporary);
        if (std::optional<std::string> bad = test_archive(written)) {
            throw ArchiveError("Output archive test failed: " + *bad);
        }
    }
    std::error_code ec;
    fs::rename(temporary, output, ec);
    if (ec) {
        fail_with_code(ec, output);
    }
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
    const fs::path temporary = temporary_output_path(output);
    fs::remove(temporary, ec);
    if (ec) {
        fail_with_code(ec, temporary);
    }
    write_pack_entries(list_pack_entries(source, preferred_order), temporary, options);
    test_and_install(temporary, output);
}

fs::path temporary_output_path(const fs::path& output) {
    fs::path temporary = output;
    temporary += ".tmp";
    return temporary;
}

}  // namespace travik

/*
 * Runs the workbook job: it unpacks the archive into a temporary folder, downsizes the pictures in
 * xl/media, packs the result and posts progress and outcome to a queue. process_excel calls
 * run_job, which throws when a step fails, and turns that into a log file and an "error" message.
 * JobState is set as the steps begin, so the log can tell where the work stopped. With more than
 * one thread, a pool deflates unchanged members and resizes pictures side by side, while the
 * calling thread posts the results in natural name order. PictureWork holds what that thread and
 * the picture tasks share.
 */
#include "shrink/job.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
// Defined only where the header exists; elsewhere type_name returns the name as type_info gives
// it.
#define TRAVIK_HAVE_CXXABI 1
#endif

#include "shrink/archive.h"
#include "shrink/picture_header.h"
#include "shrink/platform.h"
#include "shrink/pool.h"
#include "texts/product.h"
#include "texts/texts.h"

namespace travik {

// ---------------------------------------------------------------------------------------------
// Natural order

std::strong_ordering NaturalKey::operator<=>(const NaturalKey& other) const {
    // Only positions that both keys have are compared one by one; when those are equal, the key
    // with fewer parts comes first.
    const std::size_t shared = std::min(parts.size(), other.parts.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const std::u32string& a = parts[i];
        const std::u32string& b = other.parts[i];
        // Odd positions hold numbers without leading zeros: the longer one is the larger.
        if (i % 2 == 1 && a.size() != b.size()) {
            // Comparing lengths needs no conversion to an integer, so numbers of any length work:
            // 10 has two digits and 9 has one, so 10 is larger although "1" sorts before "9".
            return a.size() <=> b.size();
        }
        // Numbers of equal length order by their digits just as by their value, so the same
        // comparison serves text and numbers.
        if (const int c = a.compare(b); c != 0) {
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    return parts.size() <=> other.parts.size();
}

namespace {

// Case folding lets "Image" and "image" give the same key. The loop goes by code point: a
// character that takes two UTF-16 units becomes one element of the result.
std::u32string folded_utf32(const icu::UnicodeString& text) {
    icu::UnicodeString folded(text);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::u32string out;
    out.reserve(static_cast<std::size_t>(folded.length()));
    for (int32_t i = 0; i < folded.length();) {
        const UChar32 c = folded.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

}  // namespace

// Splits the name into text and number parts in turn, starting and ending with text even when that
// is empty, so that numbers sit at the odd positions operator<=> relies on. "Image010.png" gives
// "image", "10", ".png" and "7.png" gives "", "7", ".png". Names that differ only in case or
// leading zeros get equal keys.
NaturalKey natural_sort_key(std::string_view utf8_name) {
    const icu::UnicodeString name = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8_name.data(), static_cast<int32_t>(utf8_name.size())));
    NaturalKey key;
    icu::UnicodeString text;
    std::u32string number;
    bool in_number = false;
    auto end_number = [&] {
        // A number made only of zeros becomes an empty part, whose length of 0 sorts it before all
        // other numbers.
        const std::size_t first = number.find_first_not_of(U'0');
        key.parts.push_back(first == std::u32string::npos ? std::u32string()
                                                          : number.substr(first));
        number.clear();
    };
    for (int32_t i = 0; i < name.length();) {
        const UChar32 c = name.char32At(i);
        i += U16_LENGTH(c);
        if (u_isdigit(c)) {
            if (!in_number) {
                key.parts.push_back(folded_utf32(text));
                text.remove();
                in_number = true;
            }
            // u_isdigit accepts the decimal digits of other scripts too; storing them as ASCII
            // digits makes equal numbers compare equal whatever the script.
            number.push_back(U'0' + static_cast<char32_t>(u_charDigitValue(c)));
        } else {
            if (in_number) {
                end_number();
                in_number = false;
            }
            text.append(c);
        }
    }
    if (in_number) {
        end_number();
    }
    key.parts.push_back(folded_utf32(text));
    return key;
}

// ---------------------------------------------------------------------------------------------
// Size text

std::string human_size(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 4> UNITS = {"B", "KB", "MB", "GB"};
    auto value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second condition stops at GB, so larger sizes just get a larger number there. 1536 bytes
    // are divided once and give "1.50 KB", while 1023 bytes stay "1023.00 B".
    while (value >= 1024.0 && unit + 1 < UNITS.size()) {
        value /= 1024.0;
        ++unit;
    }
    // to_chars, not printf: the window's locale may use a decimal comma.
    std::array<char, 64> buffer{};
    // Even the largest 64-bit count gives only "17179869184.00", so the buffer cannot be too
    // short.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, 2);
    std::string out(buffer.data(), result.ptr);
    out += ' ';
    out += UNITS[unit];
    return out;
}

// ---------------------------------------------------------------------------------------------
// Failure log

namespace {

// These variants fill the caller's own struct, whereas std::localtime shares one between threads.
// The two platforms take the arguments in opposite order.
std::tm local_time(std::time_t when) {
    std::tm out{};
#ifdef _WIN32
    localtime_s(&out, &when);
#else
    localtime_r(&when, &out);
#endif
    return out;
}

// strftime returns 0 when the text does not fit, which would give an empty string; a new pattern
// has to stay below 64 characters.
std::string format_time(const char* pattern, const std::tm& when) {
    std::array<char, 64> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), pattern, &when);
    return std::string(buffer.data(), length);
}

struct LocalNow {
    std::tm time;
    long microseconds;
};

// Both parts come from one reading of the clock, so the fraction belongs to its second; rounding
// down keeps it between 0 and 999999.
LocalNow local_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto micros = duration_cast<microseconds>(now - seconds).count();
    return {local_time(system_clock::to_time_t(seconds)), static_cast<long>(micros)};
}

// The fraction is padded to six digits, so 4200 microseconds give ".004200", and is left out when
// it is zero. The time is local and carries no zone offset.
std::string iso_time(const LocalNow& now) {
    std::string out = format_time("%Y-%m-%dT%H:%M:%S", now.time);
    if (now.microseconds != 0) {
        std::array<char, 8> fraction{};
        const auto result =
            std::to_chars(fraction.data(), fraction.data() + fraction.size(), now.microseconds);
        const std::string digits(fraction.data(), result.ptr);
        out += '.';
        out += std::string(6 - digits.size(), '0');
        out += digits;
    }
    return out;
}

}  // namespace

fs::path default_log_dir() {
    return home_folder() / path_from_utf8(LOG_DIR);
}

// Throws when the folder or the file cannot be made or written; report_failure catches that and
// mentions it in its message instead.
fs::path write_error_log(const FailureReport& failure, const fs::path& log_dir) {
    fs::create_directories(log_dir);

    const std::string stamp = format_time("%Y%m%d_%H%M%S", local_now().time);
    fs::path path = log_dir / path_from_utf8("error_" + stamp + ".log");
    // Two failures in one second must not share a file: the first log is the one that matters.
    for (int suffix = 2; fs::exists(fs::symlink_status(path)); ++suffix) {
        // The second log of a second ends in "_2.log". Because the loop asks symlink_status, a
        // link whose target is gone also counts as a taken name.
        path = log_dir / path_from_utf8("error_" + stamp + "_" + std::to_string(suffix) + ".log");
    }

    const std::string_view nl = line_end();
    std::string text;
    auto line = [&](std::string_view content) {
        text += content;
        text += nl;
    };
    line("Product: " + std::string(PRODUCT_NAME_EN));
    line("Version: " + std::string(VERSION));
    line("Author: " + std::string(AUTHOR));
    line("Time: " + iso_time(local_now()));
    line("System: " + os_description());
    line("");
    line("Failure report:");
    for (const auto& [name, value] : failure.context) {
        line("  " + name + ": " + value);
    }
    line("  Step: " + (failure.stage.empty() ? std::string("(not started)") : failure.stage));
    if (!failure.subject.empty()) {
        line("  Working on: " + failure.subject);
    }
    // The message may span lines; keep the platform's line ends throughout the file.
    std::string message;
    for (const char c : failure.message) {
        // Replacing each line feed and dropping each carriage return turns both "\r\n" and "\n"
        // into one line end.
        if (c == '\n') {
            message += nl;
        } else if (c != '\r') {
            message += c;
        }
    }
    line(failure.kind + ": " + message);

    // Binary mode, because the text already has its final line ends; on Windows, text mode would
    // expand each line feed once more.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create the failure log " + path_to_utf8(path));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk is noticed by the check below; the destructor
    // would hide it.
    out.close();
    if (!out) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot write the failure log " + path_to_utf8(path));
    }
    return path;
}

// ---------------------------------------------------------------------------------------------
// The job

std::string log_line(const ImageResult& result) {
    auto size_text = [](const PixelSize& size) {
        return std::to_string(size.width) + "×" + std::to_string(size.height);
    };
    if (result.status == "resized") {
        return "[" + t(TextKey::log_ok) + "] " + result.name + ": " + size_text(result.old_size) +
               " → " + size_text(result.new_size);
    }
    if (result.status == "skipped") {
        return "[" + t(TextKey::log_skip) + "] " + result.name;
    }
    // Any status other than the two above is shown as an error, just as run_job counts it as
    // failed.
    return "[" + t(TextKey::log_error) + "] " + result.name + ": " + result.error;
}

// 0 threads asks for one per available core. The lower limit holds even if the core count comes
// back as 0, and a result of 1 makes run_job work without a pool.
unsigned job_threads(const JobOptions& options) {
    const unsigned asked = options.threads != 0 ? options.threads : available_cores();
    return std::clamp(asked, 1U, MAX_JOB_THREADS);
}

// Gives the cost that start_pictures weighs against the memory budget. The file's size stands in
// when the dimensions cannot be read or are beyond the limit, and 0 when that size cannot be read
// either.
std::uint64_t decoded_size_estimate(const fs::path& path) {
    if (const std::optional<PixelSize> size = read_picture_dimensions(path)) {
        const auto pixels =
            static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height);
        // A picture beyond the decoder's limit is refused before any pixel is decoded.
        if (pixels <= static_cast<std::uint64_t>(MAX_DECODED_PIXELS)) {
            return pixels * DECODED_BYTES_PER_PIXEL;
        }
    }
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(path, ec);
    return ec ? 0 : bytes;
}

namespace {

// The job's temporary folder: created with a unique name, removed on every way out.
class TempFolder {
  public:
    explicit TempFolder(const fs::path& parent) {
        // The clock is mixed in so that names differ between runs even where random_device yields
        // a fixed sequence.
        std::random_device seed;
        std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                               static_cast<std::uint64_t>(
                                   std::chrono::steady_clock::now().time_since_epoch().count()));
        static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<std::size_t> pick(0, LETTERS.size() - 1);
        // Two equal names of 12 characters out of 36 are very unlikely; the limit keeps the loop
        // finite.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name(TEMP_PREFIX);
            for (int i = 0; i < 12; ++i) {
                name += LETTERS[pick(random)];
            }
            const fs::path candidate = parent / path_from_utf8(name);
            // create_directory reports false when the name is taken; a real failure throws.
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                // The workbook's contents land here, in a folder that other users can list:
                // keep it to the owner, before anything is written into it.
                fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
                return;
            }
        }
        throw JobError("Cannot create a temporary folder in " + path_to_utf8(parent));
    }
    // Does nothing once remove() has succeeded, since that empties path_. Errors are ignored
    // because an exception leaving a destructor would end the process.
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    // A copy would be a second owner and delete the folder while the first still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return path_; }

    // Removes the folder now; failing to remove it fails the job.
    void remove() {
        if (path_.empty()) {
            return;
        }
        // path_ is emptied only after the deletion succeeded; if this throws, remove_quietly or
        // the destructor can try again.
        fs::remove_all(path_);
        path_.clear();
    }

    // Best effort, for the failure path where the original failure is what gets reported.
    void remove_quietly() noexcept {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
            // While the folder is still found, path_ is kept, so the destructor makes one more
            // attempt.
            if (!fs::exists(path_, ignored)) {
                path_.clear();
            }
        }
    }

  private:
    fs::path path_;
};

// Turns a type into the name shown in the log: with the Itanium C++ ABI, JobError is stored as
// "N6travik8JobErrorE" and comes out as "travik::JobError".
std::string type_name(const std::type_info& type) {
#ifdef TRAVIK_HAVE_CXXABI
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::string out(demangled);
        // __cxa_demangle allocates with malloc, so its result has to go to free, not delete.
        std::free(demangled);
        return out;
    }
    std::free(demangled);
#endif
    return type.name();
}

// The temporary files of the resizing end in a picture extension too, so the extension alone would
// let them in.
bool is_supported_picture(const fs::path& name) {
    const std::string ext = lower_extension(name);
    return std::find(SUPPORTED_IMAGES.begin(), SUPPORTED_IMAGES.end(), ext) !=
               SUPPORTED_IMAGES.end() &&
           !is_resize_temporary(name);
}

// Regular files directly in the media folder that the job processes, in natural order.
std::vector<fs::path> list_pictures(const fs::path& media) {
    // Holds the key beside the path, so that it is worked out once per file and not at each
    // comparison of the sort.
    struct Entry {
        fs::path path;
        NaturalKey key;
    };
    std::vector<Entry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(media)) {
        // symlink_status: a link is never a picture, whatever it points to.
        if (!fs::is_regular_file(entry.symlink_status())) {
            continue;
        }
        const fs::path name = entry.path().filename();
        if (is_supported_picture(name)) {
            entries.push_back({entry.path(), natural_sort_key(path_to_utf8(name))});
        }
    }
    // Equal keys, such as those of image1.png and image01.png, keep the order in which the folder
    // listing gave them, which the standard leaves open.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<fs::path> out;
    out.reserve(entries.size());
    for (Entry& entry : entries) {
        out.push_back(std::move(entry.path));
    }
    return out;
}

std::string trimmed_message(std::string message) {
    // Library messages often end with a line break; the two before "Log: " are the job's own.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
}

// Pictures worked on side by side, their results taken in list order. Shared with the tasks, so
// that a task still queued when the job has gone finds it cancelled.
struct PictureWork {
    // path and cost are set before any picture task starts; run_picture fills in the rest with the
    // mutex held. Once done is true, either result or failure is set, not both.
    struct Slot {
        fs::path path;
        std::uint64_t cost = 0;
        bool done = false;
        std::optional<ImageResult> result;
        std::exception_ptr failure;
        std::chrono::nanoseconds elapsed{0};
    };
    std::mutex mutex;
    std::condition_variable changed;
    // Sized once, before the first picture is submitted: tasks and the waiting thread hold
    // references to slots, which a later resize would break.
    std::vector<Slot> slots;
    // The order in which pictures start: the largest first, so that no large picture starts
    // last and keeps the others waiting at the end; results are still posted in list order.
    std::vector<std::size_t> start_order;
    // Position in start_order of the next picture to start. Like the two counters below, it
    // changes only with the mutex held.
    std::size_t next = 0;
    std::size_t in_flight = 0;
    std::uint64_t in_flight_bytes = 0;
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
    ImageOptions image_options;
};

// Runs on a pool thread. The resizing itself happens without the mutex, otherwise the pictures
// would wait for each other; the lock covers only the handing over. An exception is stored, for
// run_job to rethrow on its own thread.
void run_picture(PictureWork& work, std::size_t index) {
    PictureWork::Slot& slot = work.slots[index];
    const auto started = std::chrono::steady_clock::now();
    std::optional<ImageResult> result;
    std::exception_ptr failure;
    try {
        result = resize_one_image(slot.path, work.max_width, work.max_height, work.image_options);
    } catch (...) {
        failure = std::current_exception();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::lock_guard lock(work.mutex);
    slot.result = std::move(result);
    slot.failure = failure;
    slot.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    slot.done = true;
    // The place and the bytes are given back under the same lock that sets done, so the woken
    // thread sees them and can start the next picture at once.
    --work.in_flight;
    work.in_flight_bytes -= slot.cost;
    work.changed.notify_all();
}

// Starts the next pictures in list order while workers are free and their decoded sizes fit
// the budget; one picture always runs, however large. Called with the mutex held.
void start_pictures(const std::shared_ptr<PictureWork>& work, WorkerPool& pool,
                    std::uint64_t budget) {
    // Takes the pictures by start_order, so the largest go first, and stops at the first that does
    // not fit instead of trying a smaller one behind it.
    while (work->next < work->start_order.size() && work->in_flight < pool.size()) {
        const std::size_t index = work->start_order[work->next];
        PictureWork::Slot& slot = work->slots[index];
        // With a budget of 100 and 70 in flight, a cost of 40 has to wait and 30 may start.
        // std::min keeps the unsigned subtraction from wrapping when an oversized picture already
        // takes more than the budget.
        if (work->in_flight > 0 && slot.cost > budget - std::min(budget, work->in_flight_bytes)) {
            return;
        }
        // Counted at submission, not when the task begins, so pictures still queued in the pool
        // use up places and budget as well.
        ++work->in_flight;
        work->in_flight_bytes += slot.cost;
        ++work->next;
        // The task's own shared_ptr keeps the shared state alive as long as the task exists.
        pool.submit([work, index] { run_picture(*work, index); });
    }
}

// libvips' own workers per picture while pictures run side by side, so that together they
// ask for about one thread per core; put back as it was when the job ends.
class LibraryConcurrency {
  public:
    // The setting belongs to the whole process, so the old value is kept here and restored even
    // when the job throws.
    explicit LibraryConcurrency(int workers) : previous_(vips_concurrency_get()) {
        vips_concurrency_set(workers);
    }
    ~LibraryConcurrency() { vips_concurrency_set(previous_); }
    LibraryConcurrency(const LibraryConcurrency&) = delete;
    LibraryConcurrency& operator=(const LibraryConcurrency&) = delete;

  private:
    int previous_;
};

// Where the job is, for the failure log.
struct JobState {
    std::string stage;
    std::string subject;
};

// Does the steps in order and throws at the first failing one. A picture that comes back as
// "failed" does not stop it; it is counted and logged. state and temp belong to process_excel,
// which needs them after an exception.
void run_job(const JobArgs& args, JobQueue& message_queue, const JobPlaces& places,
             const JobOptions& options, JobState& state, std::unique_ptr<TempFolder>& temp) {
    using clock = std::chrono::steady_clock;
    auto stage_done = [&](std::string_view stage, clock::time_point since) {
        if (options.on_stage) {
            options.on_stage(
                stage, std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - since));
        }
    };
    const std::string input_text = path_to_utf8(args.input);
    const std::string output_text = path_to_utf8(args.output);

    // 1. The "before" size.
    state = {"read input size", input_text};
    // Read before packing: if input and output are the same path, the old size is gone afterwards.
    const std::uintmax_t before = fs::file_size(args.input);

    // 2. The temporary folder.
    state = {"create temporary folder", ""};
    temp = std::make_unique<TempFolder>(places.temp_dir.empty() ? temp_folder() : places.temp_dir);
    const fs::path& work = temp->path();

    // 3 and 4. Test and extract; the archive is closed before the pictures are touched.
    auto started = clock::now();
    std::vector<std::string> member_order;
    {
        state = {"open input archive", input_text};
        const ZipReader archive(args.input);
        state = {"test input archive", input_text};
        if (const std::optional<std::string> bad = test_archive(archive)) {
            // The log then names the bad member as the subject instead of the whole workbook.
            state.subject = *bad;
            throw JobError("Input archive test failed: " + *bad);
        }
        state = {"extract input archive", input_text};
        safe_extract_excel(archive, work);
        // Kept so that packing can put the members back in the order they had in the input.
        member_order = archive.member_names();
    }
    stage_done("extract", started);

    // 5 and 6. The pictures.
    state = {"list pictures", "xl/media"};
    const fs::path media = work / "xl" / "media";
    // A link in place of the folder is refused like a missing folder, because symlink_status does
    // not follow it.
    if (!fs::is_directory(fs::symlink_status(media))) {
        throw JobError("xl/media not found");
    }
    const std::vector<fs::path> pictures = list_pictures(media);
    if (pictures.empty()) {
        throw JobError("No supported images found");
    }

    // 7.
    const std::size_t total = pictures.size();
    message_queue.put({"total", "", 0, total});

    // 8. Each line formatted in the language of the moment, when it is posted.
    started = clock::now();
    std::size_t resized = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    // Called on the job's own thread only, so the counters need no lock. i counts from zero: for
    // the first of five pictures the progress message says 1 of 5.
    auto post = [&](std::size_t i, const ImageResult& result) {
        if (result.status == "resized") {
            ++resized;
        } else if (result.status == "skipped") {
            ++skipped;
        } else {
            ++failed;
        }
        message_queue.put({"log", log_line(result), 0, 0});
        message_queue.put({"progress", "", i + 1, total});
    };
    const unsigned threads = job_threads(options);
    if (threads <= 1) {
        // One picture after another, then packing one member after another.
        for (std::size_t i = 0; i < total; ++i) {
            const auto picture_started = clock::now();
            state = {"resize picture", "xl/media/" + path_to_utf8(pictures[i].filename())};
            post(i, resize_one_image(pictures[i], args.max_width, args.max_height,
                                    ImageOptions{options.png_palette_quality}));
            stage_done("picture", picture_started);
        }
        stage_done("pictures", started);

        // 9. Pack, then remove the temporary folder as part of the job.
        started = clock::now();
        state = {"pack output archive", output_text};
        repack_excel(work, args.output, member_order);
    } else {
        // Destroyed in reverse: the pool goes first, so no task outlives what it works on and
        // nothing is still writing into the temporary folder when it is removed.
        std::unique_ptr<MemberPrecompressor> ahead;
        const auto pictures_work = std::make_shared<PictureWork>();
        // Without a given budget, decoded pictures may take a quarter of the physical memory
        // together, for example 4 GiB of 16; the result is at least 1.
        const std::uint64_t budget = options.memory_budget != 0
                                         ? options.memory_budget
                                         : std::max<std::uint64_t>(physical_memory() / 4, 1);
        // Divides the cores by the pictures that can run at once. With 16 cores and 8 threads, 20
        // pictures give 16 / 8 = 2 and 3 pictures give 16 / 3 = 5, held to 4. total is not 0 here,
        // since an empty list was refused above.
        const LibraryConcurrency concurrency(static_cast<int>(std::clamp<std::size_t>(
            available_cores() / std::min<std::size_t>(threads, total), 1, 4)));
        // vips_thread_shutdown frees the data libvips keeps for the thread that calls it, so it is
        // handed to the pool instead of being called here.
        WorkerPool pool(threads, [] { vips_thread_shutdown(); });

        // The members that no picture changes are deflated meanwhile.
        state = {"deflate members", input_text};
        {
            std::vector<PackEntry> unchanged = list_pack_entries(work, member_order);
            // Resizing may rewrite a picture, so its present bytes are not worth deflating. The
            // paths can be compared directly because both lists are built from the same work
            // folder.
            std::erase_if(unchanged, [&](const PackEntry& entry) {
                return std::find(pictures.begin(), pictures.end(), entry.file) != pictures.end();
            });
            ahead = std::make_unique<MemberPrecompressor>(pool, unchanged, PRECOMPRESS_BUDGET);
        }

        // No picture task exists yet, so the shared state is filled in without the mutex.
        pictures_work->max_width = args.max_width;
        pictures_work->max_height = args.max_height;
        pictures_work->image_options.png_palette_quality = options.png_palette_quality;
        pictures_work->slots.resize(total);
        for (std::size_t i = 0; i < total; ++i) {
            pictures_work->slots[i].path = pictures[i];
            pictures_work->slots[i].cost = decoded_size_estimate(pictures[i]);
            pictures_work->start_order.push_back(i);
        }
        // Costs of 10, 40 and 40 give the start order 1, 2, 0: the largest first, equal ones in
        // list order.
        std::stable_sort(pictures_work->start_order.begin(), pictures_work->start_order.end(),
                         [&](std::size_t a, std::size_t b) {
                             return pictures_work->slots[a].cost > pictures_work->slots[b].cost;
                         });
        // Waits for the pictures in list order, whichever finishes first; a result that is ready
        // early stays in its slot until its turn.
        for (std::size_t i = 0; i < total; ++i) {
            // Names the picture being waited for, which is the one whose failure is rethrown
            // below, though others may be running.
            state = {"resize picture", "xl/media/" + path_to_utf8(pictures[i].filename())};
            PictureWork::Slot& slot = pictures_work->slots[i];
            {
                std::unique_lock lock(pictures_work->mutex);
                start_pictures(pictures_work, pool, budget);
                // Any finished picture wakes this thread, so done is checked again each time.
                // Every wake-up also fills the places that have come free, which keeps the pool
                // busy while one slow picture holds up the list.
                while (!slot.done) {
                    pictures_work->changed.wait(lock);
                    start_pictures(pictures_work, pool, budget);
                }
            }
            // No lock is needed any more: done was seen under the mutex, and the task leaves the
            // slot alone once it has released it.
            if (slot.failure) {
                std::rethrow_exception(slot.failure);
            }
            post(i, *slot.result);
            slot.result.reset();
            if (options.on_stage) {
                options.on_stage("picture", slot.elapsed);
            }
        }
        stage_done("pictures", started);

        // 9. Pack, then remove the temporary folder as part of the job.
        started = clock::now();
        state = {"deflate members", input_text};
        const DeflatedMembers deflated = ahead->finish();
        if (options.on_stage) {
            options.on_stage("members", ahead->elapsed());
        }
        state = {"pack output archive", output_text};
        // The options only point at the pool and the deflated members; both live until after the
        // packing.
        PackOptions pack;
        pack.pool = &pool;
        pack.deflated = &deflated;
        repack_excel(work, args.output, member_order, pack);
    }
    // work refers to the path inside temp, which remove() empties, so its text is taken first and
    // work is not used afterwards.
    state = {"remove temporary folder", path_to_utf8(work)};
    temp->remove();
    stage_done("pack", started);

    // 10 and 11.
    state = {"read output size", output_text};
    const std::uintmax_t after = fs::file_size(args.output);
    state = {"report", ""};
    const std::string summary = fill(t(TextKey::summary), {{"resized", std::to_string(resized)},
                                                           {"skipped", std::to_string(skipped)},
                                                           {"failed", std::to_string(failed)},
                                                           {"before", human_size(before)},
                                                           {"after", human_size(after)}});
    // Posted before "done", so the summary is in the queue before the message that ends the job.
    message_queue.put({"sizes", summary, 0, 0});
    message_queue.put({"done", output_text, 0, 0});
}

// Writes the failure log and posts the "error" message: the failure's own text, a blank line, then
// the log's path. If the log cannot be written, that is added as a note, so the first failure is
// still the one reported.
void report_failure(const JobArgs& args, const JobPlaces& places, const JobState& state,
                    std::string kind, std::string message, JobQueue& message_queue) {
    // libvips gathers its messages in one buffer for the process; emptying it keeps this failure's
    // text out of a later one.
    vips_error_clear();
    message = trimmed_message(std::move(message));
    FailureReport report;
    report.stage = state.stage;
    report.subject = state.subject;
    report.kind = std::move(kind);
    report.message = message;
    auto absolute = [](const fs::path& path) {
        std::error_code ignored;
        // This overload returns an empty path on failure; the path is then logged as it was given.
        const fs::path out = fs::absolute(path, ignored);
        return path_to_utf8(out.empty() ? path : out);
    };
    report.context = {
        {"Input", absolute(args.input)},
        {"Output", absolute(args.output)},
        {"Largest size", std::to_string(args.max_width) + "×" + std::to_string(args.max_height)},
    };
    std::string text = message + "\n\n";
    try {
        const fs::path log_dir = places.log_dir.empty() ? default_log_dir() : places.log_dir;
        text += "Log: " + path_to_utf8(write_error_log(report, log_dir));
    } catch (const std::exception& log_failure) {
        text += "No failure log could be written: " + trimmed_message(log_failure.what());
    } catch (...) {
        text += "No failure log could be written.";
    }
    message_queue.put({"error", std::move(text), 0, 0});
}

}  // namespace

// Judges by the extension alone, without opening the file.
bool is_supported_workbook(const fs::path& path) {
    const std::string ext = lower_extension(path);
    return std::find(SUPPORTED_EXCEL.begin(), SUPPORTED_EXCEL.end(), ext) != SUPPORTED_EXCEL.end();
}

// Runs one job and tells its outcome through the queue: run_job posts "done" at its end, and a
// failure caught here leads to "error".
void process_excel(const JobArgs& args, JobQueue& message_queue, const JobPlaces& places,
                   const JobOptions& options) {
    // Declared outside the try block, so that the step reached and the temporary folder are still
    // at hand once run_job has been left by an exception.
    JobState state;
    std::unique_ptr<TempFolder> temp;
    std::string kind;
    std::string message;
    try {
        run_job(args, message_queue, places, options, state, temp);
        return;
    } catch (const std::exception& failure) {
        // typeid on the reference gives the type that was thrown, such as JobError, not
        // std::exception. Both texts are copied because the exception may end with this handler.
        kind = type_name(typeid(failure));
        message = failure.what();
    } catch (...) {
        kind = "unknown";
        message = "Unknown failure";
    }
    // The temporary folder goes before the log is written, whatever the failure was.
    if (temp) {
        temp->remove_quietly();
    }
    // Runs the destructor, which tries once more if the folder could not be removed above.
    temp.reset();
    try {
        report_failure(args, places, state, std::move(kind), std::move(message), message_queue);
    } catch (...) {
        // Out of memory while reporting: the window still needs its one last message.
        try {
            message_queue.put({"error", "Unknown failure", 0, 0});
        } catch (...) {
        }
    }
}

}  // namespace travik

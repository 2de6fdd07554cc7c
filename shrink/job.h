// The shrink job: input workbook in, output workbook with downsized pictures out.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shrink/image.h"
#include "shrink/message_queue.h"

namespace travik {

namespace fs = std::filesystem;

// One message from the job to whoever shows it. Kinds and their values:
//   "total"    count
//   "log"      text (one picture's line)
//   "progress" index (from 1), count
//   "sizes"    text (the summary)
//   "done"     text (the output path)
//   "error"    text (the failure, two line breaks, "Log: " and the log's path)
struct JobMessage {
    std::string kind;
    std::string text;
    std::size_t index = 0;
    std::size_t count = 0;
    friend bool operator==(const JobMessage&, const JobMessage&) = default;
};

using JobQueue = MessageQueue<JobMessage>;

// A failure that the job raises itself, with one of its fixed English messages
// ("xl/media not found", ...).
class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct JobArgs {
    fs::path input;
    fs::path output;
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
};

// Where a job writes what it leaves behind; the defaults are the user's real folders.
struct JobPlaces {
    fs::path log_dir;   // empty: "TravikLogs" in the home folder
    fs::path temp_dir;  // empty: the system's temporary folder
};

// How a job runs, beyond its arguments. The defaults are what the window uses.
struct JobOptions {
    // Workers for pictures and packing; 0 lets the job choose one per core it may run on. With
    // 1 the job does everything on its own thread, one step after another. Whatever the value,
    // the messages and the output are the same.
    unsigned threads = 0;
    // Bytes that the pictures being decoded at one time may take, judged from each picture's
    // header before it starts; 0 means a quarter of the physical memory. A picture larger than
    // the whole budget runs alone.
    std::uint64_t memory_budget = 0;
    // Called on the job's thread as each stage ends, with the time it took: "extract" (test and
    // extraction), "picture" (after each picture's messages are posted; the time that picture's
    // own work took), "pictures" (the whole loop), "members" (with several workers only: the
    // members that the pictures leave alone, deflated while the pictures ran) and "pack"
    // (packing and removing the temporary folder). A throw fails the job.
    std::function<void(std::string_view stage, std::chrono::nanoseconds elapsed)> on_stage;
    // 0: PNG pictures as always. 1 to 100: PNG palette mode at that quality (see ImageOptions).
    unsigned png_palette_quality = 0;
};

// The most workers a job starts, whatever it is asked for.
inline constexpr unsigned MAX_JOB_THREADS = 64;

// Bytes a decoded picture is reckoned to take per pixel: four 8-bit bands.
inline constexpr std::uint64_t DECODED_BYTES_PER_PIXEL = 4;

// The members that the pictures leave alone are deflated ahead of packing until their sizes add
// up to this; the rest wait for packing, which keeps its own bounded window.
inline constexpr std::uint64_t PRECOMPRESS_BUDGET = std::uint64_t{256} << 20;

// The workers a job with these options starts for this many pictures.
unsigned job_threads(const JobOptions& options);

// The bytes that decoding the picture at path is reckoned to take, from its header; the file's
// own size when the header tells nothing (such a picture fails at once).
std::uint64_t decoded_size_estimate(const fs::path& path);

// Whether the file name has one of the workbook extensions the job accepts (SUPPORTED_EXCEL),
// compared lower-cased.
bool is_supported_workbook(const fs::path& path);

inline constexpr std::string_view LOG_DIR = "TravikLogs";
inline constexpr std::string_view TEMP_PREFIX = "Travik_";

// Runs the whole job on the calling thread. Its outcome is in the messages: it never throws.
void process_excel(const JobArgs& args, JobQueue& message_queue, const JobPlaces& places = {},
                   const JobOptions& options = {});

// The log line of one picture in the current language, such as
// "[OK] image3.png: 2560×1920 → 1600×1200".
std::string log_line(const ImageResult& result);

// "TravikLogs" in the user's home folder.
fs::path default_log_dir();

// Sort key for natural file-name order: digit runs compare as numbers, text after case folding.
struct NaturalKey {
    // Alternating text, number, text, ...: texts are case-folded UTF-32, numbers are digit
    // strings without leading zeros (so runs of any length compare exactly).
    std::vector<std::u32string> parts;
    std::strong_ordering operator<=>(const NaturalKey& other) const;
    bool operator==(const NaturalKey& other) const = default;
};
NaturalKey natural_sort_key(std::string_view utf8_name);

// "0.00 B", "1.50 KB", ... "5120.00 GB".
std::string human_size(std::uint64_t bytes);

// What the failure log says about a failure: where it arose and what it was.
struct FailureReport {
    std::string stage;    // the job's step, such as "extract"
    std::string subject;  // the member or picture being worked on, if any
    std::string kind;     // the failure's type
    std::string message;
    // Further "name: value" lines about the job (its paths and limits), in this order.
    std::vector<std::pair<std::string, std::string>> context;
};

// Writes one failure log into log_dir (created with parents) and returns its path. A log of the
// same second is never overwritten: later ones get "_2", "_3", ... Throws when it cannot write.
fs::path write_error_log(const FailureReport& failure, const fs::path& log_dir);

}  // namespace travik

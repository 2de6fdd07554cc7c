/*
 * Turns typed text and chosen paths into checked JobArgs, or into the one ArgProblem that stopped
 * them. check_job runs the checks in a fixed order and returns at the first failure, so the order
 * decides which problem is reported when several apply. Sizes pass through parse_picture_limit on
 * top of parse_size, and paths through check_input, names_same_file and check_output. No state is
 * kept between calls, and the file system is asked afresh each time, so an answer holds only for
 * the moment of the call.
 */
#include "shrink/job/job_args.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "shrink/platform.h"
#include "shrink/utf8.h"

namespace travik {

namespace {

// Decodes UTF-8; a malformed sequence becomes U+FFFD, which is neither a digit nor white space.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](UChar32 c, std::string_view) {
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    });
    return out;
}

// Takes the Unicode White_Space property, so a no-break space pasted along with a number is
// trimmed too.
bool is_white(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// Accepts decimal digits of every script, not just 0 to 9, which is why parse_size gets their
// values from u_charDigitValue instead of subtracting '0'.
bool is_decimal_digit(char32_t c) {
    return u_isdigit(static_cast<UChar32>(c)) != 0;
}

// The nearest folder of the path that exists, or "." for a relative path with none.
fs::path existing_ancestor(const fs::path& path) {
    std::error_code ec;
    fs::path folder = path.parent_path();
    while (!folder.empty() && !fs::is_directory(folder, ec)) {
        folder = folder.parent_path();
    }
    return folder.empty() ? fs::path(".") : folder;
}

// Limits are asked of the nearest existing folder because the output's own folder may not exist
// yet. A limit of 0 switches off its check. Lengths are counted in the path's native units, and
// OUTPUT_TEMP_NAME_EXTRA is added so that a name longer than the output's own by that much still
// fits.
bool fits_file_system(const fs::path& output) {
    const fs::path folder = existing_ancestor(output);
    const std::size_t name_limit = longest_file_name(folder);
    const std::size_t path_limit = longest_path(folder);
    if (path_limit != 0 && output.native().size() + OUTPUT_TEMP_NAME_EXTRA > path_limit) {
        return false;
    }
    if (name_limit == 0) {
        return true;
    }
    // Folders still to be made below the existing one must fit as well as the name.
    const fs::path below = output.lexically_relative(folder);
    for (const fs::path& part : below.empty() ? output.filename() : below) {
        if (part.native().size() > name_limit) {
            return false;
        }
    }
    return output.filename().native().size() + OUTPUT_TEMP_NAME_EXTRA <= name_limit;
}

}  // namespace

// Accepts optional white space, one sign, then digits with single underscores between them:
// "1_000" gives 1000, while "1__0", "_1", "1_" and "+ 5" give nullopt. A number too large for 64
// bits is clamped, not refused.
std::optional<std::int64_t> parse_size(std::string_view utf8_text) {
    const std::u32string all = decode(utf8_text);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && is_white(all[begin])) {
        ++begin;
    }
    while (end > begin && is_white(all[end - 1])) {
        --end;
    }
    bool negative = false;
    if (begin < end && (all[begin] == U'+' || all[begin] == U'-')) {
        negative = all[begin] == U'-';
        ++begin;
    }
    if (begin == end) {
        return std::nullopt;
    }
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool clamped = false;
    bool after_digit = false;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = all[i];
        if (c == U'_') {
            // Only single underscores between two digits.
            if (!after_digit || i + 1 >= end || !is_decimal_digit(all[i + 1])) {
                return std::nullopt;
            }
            after_digit = false;
            continue;
        }
        if (!is_decimal_digit(c)) {
            return std::nullopt;
        }
        after_digit = true;
        const std::int64_t digit = u_charDigitValue(static_cast<UChar32>(c));
        // Tests before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, a digit 7 still fits and gives exactly MAX, but a digit 8 clamps.
        // The loop goes on after clamping so that a bad character further along is still refused.
        if (!clamped && value > (MAX - digit) / 10) {
            clamped = true;
        }
        if (!clamped) {
            value = value * 10 + digit;
        }
    }
    if (clamped) {
        return negative ? std::numeric_limits<std::int64_t>::min() : MAX;
    }
    return negative ? -value : value;
}

std::string trim_white_space(std::string_view utf8_text) {
    // Work on code points, then cut the bytes, so the untouched middle stays byte for byte.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8_text.data());
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(utf8_text.size(), std::numeric_limits<std::int32_t>::max()));
    // Starting with first past last makes empty or all-white text fall out as first >= last. For "
    // a b " the loop ends with first 1 and last 4, which cuts "a b".
    std::int32_t first = length;
    std::int32_t last = 0;
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // A malformed sequence counts as text, so its bytes are kept.
        if (c < 0 || !is_white(static_cast<char32_t>(c))) {
            first = std::min(first, start);
            last = i;
        }
    }
    if (first >= last) {
        return {};
    }
    return std::string(
        utf8_text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
}

// The bound is exclusive: MIN_PICTURE_LIMIT itself is refused. An overflowing negative number
// arrives as the smallest int64 and so is refused too.
std::optional<std::int64_t> parse_picture_limit(std::string_view utf8_text) {
    const std::optional<std::int64_t> value = parse_size(utf8_text);
    if (!value || *value <= MIN_PICTURE_LIMIT) {
        return std::nullopt;
    }
    return value;
}

std::optional<ArgProblem> check_input(const fs::path& input) {
    std::error_code ec;
    const fs::file_status status = fs::status(input, ec);
    if (!fs::exists(status)) {
        return ArgProblem::input_missing;
    }
    if (!fs::is_regular_file(status)) {
        return ArgProblem::input_not_file;
    }
    if (!is_supported_workbook(input)) {
        return ArgProblem::input_not_workbook;
    }
    return std::nullopt;
}

// Comparing resolved names comes first because it can match paths where no file exists yet.
// fs::equivalent then catches one file under two names, such as a hard link; its failure counts as
// "not the same".
bool names_same_file(const fs::path& a, const fs::path& b) {
    if (same_path_names(resolve_path(a), resolve_path(b))) {
        return true;
    }
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// Both statuses are needed: own describes the entry itself, even a dangling link, while target
// follows links, so a link to a folder is reported as a folder. The length check applies whatever
// the rules say.
std::optional<ArgProblem> check_output(const fs::path& output, const OutputRules& rules) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(output, ec);
    const fs::file_status target = fs::status(output, ec);
    if (rules.require_writable_place && fs::is_directory(target)) {
        return ArgProblem::output_is_folder;
    }
    // A link is replaced, never written through; a folder is the job's own failure.
    if (fs::exists(own) && !fs::is_regular_file(own) && !fs::is_symlink(own) &&
        !fs::is_directory(own)) {
        return ArgProblem::output_not_file;
    }
    if (rules.require_writable_place) {
        // A bare file name has no parent path, so the current folder is checked instead.
        const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
        if (!fs::is_directory(folder, ec)) {
            return ArgProblem::output_folder_missing;
        }
        if (!folder_is_writable(folder)) {
            return ArgProblem::output_folder_not_writable;
        }
    }
    if (!fits_file_system(output)) {
        return ArgProblem::output_too_long;
    }
    return std::nullopt;
}

std::variant<JobArgs, ArgProblem> check_job(const JobRequest& request) {
    if (const std::optional<ArgProblem> problem = check_input(request.input)) {
        return *problem;
    }
    if (request.output.empty()) {
        return ArgProblem::output_empty;
    }
    if (names_same_file(request.input, request.output)) {
        return ArgProblem::same_file;
    }
    const std::optional<std::int64_t> width = parse_picture_limit(request.width);
    if (!width) {
        return ArgProblem::width_invalid;
    }
    const std::optional<std::int64_t> height = parse_picture_limit(request.height);
    if (!height) {
        return ArgProblem::height_invalid;
    }
    if (const std::optional<ArgProblem> problem = check_output(request.output, request.rules)) {
        return *problem;
    }
    // ppi is left at its default of 0, which means the box mode.
    return JobArgs{request.input, request.output, *width, *height};
}

}  // namespace travik

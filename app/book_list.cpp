/*
 * Sorts the paths a user hands over into workbooks to list and files passed over, each with a
 * reason. scan_inputs takes the paths in order, expands folders through walk and offers each
 * workbook to Seen, which starts from those already listed. Inside a folder, lock files, earlier
 * results and unrelated files are dropped silently; a file given by itself is either listed or
 * reported.
 */
#include "app/book_list.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "shrink/job/job.h"
#include "shrink/job/natural_order.h"
#include "shrink/platform.h"
#include "texts/product.h"

namespace travik {

namespace {

bool is_old_format(const fs::path& path) {
    const std::string extension = lower_extension(path);
    return extension == ".xls" || extension == ".xlt";
}

// Excel keeps such a file beside an open workbook, with the workbook's own extension, so a test of
// the extension alone would list it.
bool is_lock_file(const fs::path& path) {
    return path_to_utf8(path.filename()).starts_with("~$");
}

// A result of an earlier run ("Book_图片缩小.xlsx", "Book_图片缩小 (2).xlsx"), which a walk of
// its folder would otherwise shrink again.
bool is_earlier_result(const fs::path& path) {
    std::string stem = path_to_utf8(path.stem());
    if (stem.ends_with(")")) {
        const std::size_t open = stem.rfind(" (");
        // For a stem ending in " (2)" the digits run from open + 2 up to the closing bracket. The
        // size test demands at least one digit, so " ()" is not a number and stays in the stem.
        const bool numbered =
            open != std::string::npos && open + 3 < stem.size() &&
            std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(open) + 2, stem.end() - 1,
                        [](char c) { return c >= '0' && c <= '9'; });
        if (numbered) {
            stem.erase(open);
        }
    }
    return stem.ends_with(OUTPUT_NAME_SUFFIX);
}

// The list so far, resolved once, so that a second name of one file is found.
class Seen {
  public:
    explicit Seen(const std::vector<ListedBook>& listed) {
        for (const ListedBook& book : listed) {
            resolved_.push_back(resolve_path(book.input));
        }
    }
    // False when the file is listed already; else it is now.
    bool add(const fs::path& path) {
        const fs::path resolved = resolve_path(path);
        // Compared pair by pair, as same_path_names decides what counts as equal; 1000 new files
        // cost about half a million comparisons.
        for (const fs::path& other : resolved_) {
            if (same_path_names(other, resolved)) {
                return false;
            }
        }
        resolved_.push_back(resolved);
        return true;
    }

  private:
    std::vector<fs::path> resolved_;
};

// The workbook files below folder (relative paths) in natural order, and its old formats.
std::vector<fs::path> walk(const fs::path& folder, bool sub_folders,
                           std::vector<PassedOverFile>& passed_over) {
    std::vector<std::pair<NaturalKey, fs::path>> found;
    const auto take = [&](const fs::directory_entry& entry) {
        std::error_code ec;  // a broken link is passed over, not a failure of the walk
        // Lock files and earlier results leave before the old-format test, so "~$Old.xls" is not
        // reported as an old workbook.
        if (!entry.is_regular_file(ec) || is_lock_file(entry.path()) ||
            is_earlier_result(entry.path())) {
            return;
        }
        if (is_old_format(entry.path())) {
            passed_over.push_back({PassedOver::old_format, path_to_utf8(entry.path())});
        } else if (is_supported_workbook(entry.path())) {
            const fs::path relative = entry.path().lexically_relative(folder);
            const std::u8string generic = relative.generic_u8string();
            found.emplace_back(natural_sort_key(std::string(generic.begin(), generic.end())),
                               relative);
        }
    };
    // Separate from the ec in take, so one bad entry does not stop the loop. An error in the
    // iteration itself ends the walk and keeps what was found so far. Links to folders are not
    // followed, which rules out endless loops.
    std::error_code ec;
    const auto options = fs::directory_options::skip_permission_denied;
    if (sub_folders) {
        for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end;
             it.increment(ec)) {
            take(*it);
        }
    } else {
        for (fs::directory_iterator it(folder, options, ec), end; !ec && it != end;
             it.increment(ec)) {
            take(*it);
        }
    }
    return in_natural_order(std::move(found));
}

}  // namespace

ScannedInputs scan_inputs(const std::vector<fs::path>& paths, bool sub_folders,
                          const std::vector<ListedBook>& listed) {
    ScannedInputs out;
    Seen seen(listed);
    // Catches repeats within one call too: a folder followed by a file from that folder reports
    // the second mention as a duplicate.
    const auto offer = [&](ListedBook book) {
        if (seen.add(book.input)) {
            out.books.push_back(std::move(book));
        } else {
            out.passed_over.push_back({PassedOver::duplicate, path_to_utf8(book.input)});
        }
    };
    for (const fs::path& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            for (const fs::path& relative : walk(path, sub_folders, out.passed_over)) {
                // For "a/B.xlsx" below the folder the second value is "a"; for a file directly in
                // it, it is empty, as for a file given alone.
                offer({path / relative, relative.parent_path()});
            }
        } else if (is_supported_workbook(path) && fs::is_regular_file(path, ec)) {
            offer({path, {}});
        } else {
            // A path that does not exist also ends here, so a missing Book.xlsx is reported as
            // other_file.
            out.passed_over.push_back(
                {is_old_format(path) ? PassedOver::old_format : PassedOver::other_file,
                 path_to_utf8(path)});
        }
    }
    return out;
}

}  // namespace travik

/*
 * Creates the run's temporary folder with a held lock inside, and removes both at the end.
 * start_run_folder turns a filesystem error into a printed line and null, and sweeps abandoned
 * folders only once its own is locked.
 */
#include "cli/run_folder.h"

#include <string>
#include <system_error>

#include "cli/leftovers.h"
#include "cli/report.h"
#include "shrink/job/temp_folder.h"
#include "shrink/platform.h"

namespace travik::cli {

RunFolder::RunFolder() : path_(make_unique_folder(temp_folder(), RUN_FOLDER_PREFIX, 10)) {
    if (path_.empty()) {
        throw fs::filesystem_error("cannot create a temporary folder", temp_folder(),
                                   std::make_error_code(std::errc::file_exists));
    }
    try {
        lock_ = create_held_lock(path_ / RUN_FOLDER_LOCK);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the folder is removed here.
        remove();
        throw;
    }
}

RunFolder::~RunFolder() {
    remove();
}

void RunFolder::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    if (lock_.held()) {
        remove_locked(path_, lock_);
    } else {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // The empty path makes a second call, such as the destructor's, do nothing.
    path_.clear();
}

std::unique_ptr<RunFolder> start_run_folder() {
    std::unique_ptr<RunFolder> run;
    try {
        run = std::make_unique<RunFolder>();
    } catch (const fs::filesystem_error& error) {
        print_error("cannot create a temporary folder in " + path_to_utf8(temp_folder()) + ": " +
                    error.code().message());
        return nullptr;
    }
    remove_abandoned_run_folders(temp_folder());
    return run;
}

}  // namespace travik::cli

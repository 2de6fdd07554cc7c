#include "cli/leftovers.h"

#include <string>
#include <system_error>

#include "cli/run_folder.h"
#include "shrink/archive/write.h"
#include "shrink/platform.h"

namespace travik::cli {

void remove_abandoned_run_folders(const fs::path& temp) {
    std::error_code ec;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        std::error_code entry_ec;
        if (name.starts_with(RUN_FOLDER_PREFIX) && it->is_directory(entry_ec)) {
            // A folder without its lock is not judged: it may be another program's.
            HeldLock lock = take_abandoned_lock(it->path() / RUN_FOLDER_LOCK);
            if (lock.held()) {
                remove_locked(it->path(), lock);
            }
        }
    }
}

void remove_abandoned_claims(const std::vector<fs::path>& outputs) {
    for (const fs::path& output : outputs) {
        fs::path lock = temporary_output_path(output);
        lock += ".lock";
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(lock, ec))) {
            continue;
        }
        // Taken only when no living job holds it: then what it guarded is a killed job's.
        HeldLock held = take_abandoned_lock(lock);
        if (held.held()) {
            remove_temporary_outputs(output);
            remove_locked(lock, held);
        }
    }
}

}  // namespace travik::cli

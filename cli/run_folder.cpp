#include "cli/run_folder.h"

#include <system_error>

#include "shrink/job/temp_folder.h"
#include "shrink/platform.h"

namespace travik::cli {

RunFolder::RunFolder() : path_(make_unique_folder(temp_folder(), "Travik_cli_", 10)) {
    if (path_.empty()) {
        throw fs::filesystem_error("cannot create a temporary folder", temp_folder(),
                                   std::make_error_code(std::errc::file_exists));
    }
}

RunFolder::~RunFolder() {
    remove();
}

void RunFolder::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace travik::cli

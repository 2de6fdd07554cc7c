// Arbitrary bytes as a workbook: the integrity test and the safe extraction, one after the other
// and in the job's one pass, must fail cleanly or succeed alike, and whatever they extract must
// stay inside a fresh folder, as ordinary files and folders, never longer than the members
// declare (see checks.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/checks.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    travik::fuzz::abort_on("archive_fuzz",
                           travik::fuzz::check_archive_input(
                               std::string_view(reinterpret_cast<const char*>(data), size),
                               travik::fuzz::scratch_folder("archive_fuzz")));
    return 0;
}

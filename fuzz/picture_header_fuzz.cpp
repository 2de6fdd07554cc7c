// Arbitrary bytes as a picture file whose header the job reads before deciding how much memory
// the picture will take: the parser runs on every untrusted picture, before any decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/checks.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    travik::fuzz::abort_on("picture_header_fuzz",
                           travik::fuzz::check_picture_header_input(
                               std::string_view(reinterpret_cast<const char*>(data), size),
                               travik::fuzz::scratch_folder("picture_header_fuzz")));
    return 0;
}

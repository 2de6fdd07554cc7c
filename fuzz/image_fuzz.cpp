// Arbitrary bytes as a picture under each supported extension: the first two bytes choose the
// extension and the limits, the rest is the file (see checks.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/checks.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    travik::init_image_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return -1;  // not worth keeping in the corpus
    }
    travik::fuzz::abort_on(
        "image_fuzz",
        travik::fuzz::check_image_input(std::string_view(reinterpret_cast<const char*>(data), size),
                                        travik::fuzz::scratch_folder("image_fuzz")));
    return 0;
}

// Arbitrary bytes as a drawing, a chart and a VML drawing: the readers that run on every
// untrusted workbook in the shown-size mode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/drawing_checks.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    travik::fuzz::abort_on("drawing_fuzz", travik::fuzz::check_drawing_input(std::string_view(
                                               reinterpret_cast<const char*>(data), size)));
    return 0;
}

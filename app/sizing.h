// The window's sizing choice: the box alone, or each picture as shown in the workbook at one of
// four resolutions, named the way users think of them.
#pragma once

#include <array>
#include <cstddef>

#include "texts/texts.h"

namespace travik {

struct SizingResolution {
    unsigned ppi;
    TextKey label;
};

inline constexpr std::array<SizingResolution, 4> SIZING_PPI = {{
    {96, TextKey::ppi_screen},
    {150, TextKey::ppi_web},
    {220, TextKey::ppi_print},
    {330, TextKey::ppi_high},
}};

// 220 ppi (print) when the shown size is first chosen.
inline constexpr std::size_t SIZING_DEFAULT_PPI_INDEX = 2;

// The sizing chooser's entries, in order.
inline constexpr int SIZING_BOX = 0;
inline constexpr int SIZING_SHOWN = 1;

}  // namespace travik

// The window's target size: "Fit under" with a size for e-mail or one typed in, beside the
// sizing choice.
#pragma once

#include <array>
#include <cstdint>

#include "texts/texts.h"

namespace travik {

struct FitChoice {
    TextKey label;       // "7 MB (10 MB e-mail)"
    const char* size;    // what the entry shows once it is chosen
};

// In the order the chooser lists them; a last entry lets the user type a size.
inline constexpr std::array<FitChoice, 2> FIT_CHOICES = {{
    {TextKey::fit_mail_10, "7 MB"},
    {TextKey::fit_mail_20, "14 MB"},
}};

}  // namespace travik

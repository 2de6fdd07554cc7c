// Product constants fixed at build time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace travik {

inline constexpr std::string_view PRODUCT_NAME_EN = "Travik";
inline constexpr std::string_view VERSION = "1.0.0";
inline constexpr std::string_view AUTHOR = "The Travik developers";

// Inserted before the extension when the output name is derived from the input.
inline constexpr std::string_view OUTPUT_NAME_SUFFIX = "_图片缩小";

// Workbook extensions the program accepts, compared with the lower-cased extension.
inline constexpr std::array<std::string_view, 4> SUPPORTED_EXCEL = {".xlsx", ".xlsm", ".xltx",
                                                                    ".xltm"};

struct Preset {
    std::string_view name;
    // Both empty for "CUSTOM", where the user types the size.
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

inline constexpr std::string_view CUSTOM_PRESET = "CUSTOM";
inline constexpr std::string_view DEFAULT_PRESET = "1600×1200";

inline constexpr std::array<Preset, 6> PRESETS = {{
    {"800×600", 800, 600},
    {"1280×960", 1280, 960},
    {"1600×1200", 1600, 1200},
    {"1920×1440", 1920, 1440},
    {"2560×1920", 2560, 1920},
    {CUSTOM_PRESET, std::nullopt, std::nullopt},
}};

}  // namespace travik

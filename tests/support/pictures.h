// Pictures made in code for the picture tests: smooth waves with a few hard edges.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include <vips/vips8>

namespace travik::testing {

using vips::VImage;

// Pixels of width x height, bands 1 to 4, from a function of (x, y, band) in 0..255.
inline VImage synthetic(int width, int height, int bands,
                        const std::function<double(int, int, int)>& value) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(height) *
                                      static_cast<std::size_t>(bands));
    std::size_t i = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int b = 0; b < bands; ++b) {
                pixels[i++] =
                    static_cast<unsigned char>(std::clamp(std::lround(value(x, y, b)), 0L, 255L));
            }
        }
    }
    VImage image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                 VIPS_FORMAT_UCHAR));
    return image.copy(VImage::option()->set(
        "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// Smooth waves with a few hard edges: what photos and charts mix.
inline double photo_value(int x, int y, int b) {
    const double wave = std::sin(x / (6.0 + b)) * std::cos(y / (9.0 - b));
    const double edge = ((x / 37 + y / 23) % 3 == 0) ? 60.0 : 0.0;
    return 100.0 + 70.0 * wave + edge;
}

inline VImage photo(int width, int height, int bands = 3) {
    return synthetic(width, height, bands, [](int x, int y, int b) {
        return b == 3 ? 255.0 * x / 300.0 : photo_value(x, y, b);
    });
}

// The pixels of image as libvips computes them: row after row, band after band as stored.
inline std::vector<unsigned char> raw_pixels(const VImage& image) {
    std::size_t size = 0;
    void* data = vips_image_write_to_memory(image.get_image(), &size);
    if (data == nullptr) {
        throw vips::VError();
    }
    std::vector<unsigned char> out(static_cast<unsigned char*>(data),
                                   static_cast<unsigned char*>(data) + size);
    g_free(data);
    return out;
}

}  // namespace travik::testing

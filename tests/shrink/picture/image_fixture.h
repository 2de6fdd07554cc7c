// What the picture tests share: pictures made in code, their encoded bytes, and the check that
// no resize temporary is left beside a picture.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"

namespace travik {
namespace {

using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;
using vips::VImage;

using testing::photo;
using testing::photo_value;
using testing::synthetic;

inline std::string encoded(const VImage& image, const char* suffix) {
    return travik::testing::encode_image(image, suffix);
}

inline VImage load(const fs::path& path) {
    return VImage::new_from_file(path_to_utf8(path).c_str());
}

inline void expect_no_temporary(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(is_resize_temporary(entry.path())) << entry.path();
    }
}

}  // namespace
}  // namespace travik

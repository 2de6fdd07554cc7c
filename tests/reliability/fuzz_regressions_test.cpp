// Inputs that the fuzz targets once stumbled on (leaks, stalls, crashes), replayed through the
// same checks. File names say which target: "archive_...", "image_...", "picture_header_..." or
// "drawing_...".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/checks.h"
#include "fuzz/drawing_checks.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, every_kept_input_passes_its_targets_checks) {
    const fs::path fixtures = fs::path(TRAVIK_SOURCE_DIR) / "tests" / "reliability" / "fixtures";
    testing::ScratchDir scratch;
    int replayed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(fixtures)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::string bytes = testing::read_bytes(entry.path());
        if (name.rfind("archive_", 0) == 0) {
            EXPECT_EQ(fuzz::check_archive_input(bytes, scratch.path()), "");
            ++replayed;
        } else if (name.rfind("image_", 0) == 0) {
            EXPECT_EQ(fuzz::check_image_input(bytes, scratch.path()), "");
            ++replayed;
        } else if (name.rfind("picture_header_", 0) == 0) {
            EXPECT_EQ(fuzz::check_picture_header_input(bytes, scratch.path()), "");
            ++replayed;
        } else if (name.rfind("drawing_", 0) == 0) {
            EXPECT_EQ(fuzz::check_drawing_input(bytes), "");
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "no inputs in " << fixtures;
}

}  // namespace
}  // namespace travik

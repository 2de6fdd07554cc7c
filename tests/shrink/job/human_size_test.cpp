/*
 * Checks the text form of byte counts against a table: two decimals, a new unit at each factor of
 * 1024, and GB as the last one, so 5 * 1024 GB stays "5120.00 GB".
 */
#include "shrink/job/human_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace travik {
namespace {

TEST(human_size, follows_the_1024_ladder) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1024ULL * 1024 - 1, "1024.00 KB"},  // tested before rounding
        {1024ULL * 1024, "1.00 MB"},
        {2621440, "2.50 MB"},
        {1024ULL * 1024 * 1024, "1.00 GB"},
        {5ULL * 1024 * 1024 * 1024 * 1024, "5120.00 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(human_size(bytes), text);
    }
}

}  // namespace
}  // namespace travik

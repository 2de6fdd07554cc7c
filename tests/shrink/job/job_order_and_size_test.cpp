/*
 * Checks the ordering of names and the formatting of byte counts with tables of cases. Names are
 * turned into keys and only the keys are compared: first for strict order, then for equality, then
 * for the parts a key is made of. The rows for byte counts include the values at which the unit
 * changes.
 */
#include "shrink/job/human_size.h"
#include "shrink/job/natural_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace travik {
namespace {

TEST(natural_sort_key, orders_names_as_people_read_them) {
    // Each row: a sorts strictly before b.
    const std::pair<std::string_view, std::string_view> before[] = {
        {"image.png", "image_1.png"},  // "." before "_" by code point
        {"image9.png", "image10.png"},
        {"image1.png", "image2.png"},
        {"image2.png", "Image10.png"},  // case folded before comparing
        {"a", "a1"},                    // a key that is a prefix sorts first
        {"img7.png", "img7a.png"},
        {"x99999999999999999999999.png", "x100000000000000000000000.png"},  // beyond 64 bits
        {"x٣.png", "x10.png"},     // Arabic-Indic three is the number 3
        {"straße2", "STRASSE10"},  // full folding: ß is "ss"
        {"image1.png", "image1.png.bak"},
    };
    // Both operators are checked, with the operands swapped, so < and > have to agree on each row.
    for (const auto& [a, b] : before) {
        SCOPED_TRACE(std::string(a) + " < " + std::string(b));
        EXPECT_LT(natural_sort_key(a), natural_sort_key(b));
        EXPECT_GT(natural_sort_key(b), natural_sort_key(a));
    }
    // Case, leading zeros and the script of the digits are lost in the key, so different names can
    // tie and a key cannot identify a name.
    const std::pair<std::string_view, std::string_view> equal[] = {
        {"img007", "IMG7"},
        {"image0.png", "image000.png"},
        {"x١٢", "X12"},
        {"Straße", "STRASSE"},
    };
    for (const auto& [a, b] : equal) {
        SCOPED_TRACE(std::string(a) + " == " + std::string(b));
        EXPECT_EQ(natural_sort_key(a), natural_sort_key(b));
    }
}

TEST(natural_sort_key, alternates_text_and_number_from_a_text_part) {
    // A name that begins or ends with a number gets an empty text part there, so text sits at even
    // indexes and numbers at odd ones. Number parts are digits as text, so 9 against 10 must be
    // compared by value: as plain text "10" would come first.
    EXPECT_EQ(natural_sort_key("12").parts, (std::vector<std::u32string>{U"", U"12", U""}));
    EXPECT_EQ(natural_sort_key("Ab3c04").parts,
              (std::vector<std::u32string>{U"ab", U"3", U"c", U"4", U""}));
    EXPECT_EQ(natural_sort_key("").parts, (std::vector<std::u32string>{U""}));
}

// GB is the last step, so 5 × 1024^4 bytes stays 5120.00 GB. One byte under 1 MB is 1023.999 KB:
// still below 1024, so the unit stays KB, and two decimals then print 1024.00.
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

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
    for (const auto& [a, b] : before) {
        SCOPED_TRACE(std::string(a) + " < " + std::string(b));
        EXPECT_LT(natural_sort_key(a), natural_sort_key(b));
        EXPECT_GT(natural_sort_key(b), natural_sort_key(a));
    }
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

TEST(natural_sort_key, compares_text_and_numbers_in_turn) {
    // Each row: a sorts strictly before b.
    const std::pair<std::string_view, std::string_view> before[] = {
        {"", "a"},                          // nothing before anything
        {"", "1"},           {"12", "ab"},  // a leading number before leading text
        {"a2z", "a10a"},                    // the number decides before the text after it
        {"Ab3c04", "ab3c5"},                // a later number decides when all before it is equal
        {"ab3c", "ab3c0"},  // a name ending in text before the same name with a number on
    };
    for (const auto& [a, b] : before) {
        SCOPED_TRACE(std::string(a) + " < " + std::string(b));
        EXPECT_LT(natural_sort_key(a), natural_sort_key(b));
    }
    EXPECT_EQ(natural_sort_key("Ab3c04"), natural_sort_key("ab3C4"));
}

TEST(in_natural_order, sorts_by_key_and_keeps_equal_keys_in_the_order_given) {
    const std::vector<std::string> names = {"b10", "IMG7", "b9", "img007", "a"};
    std::vector<std::pair<NaturalKey, std::filesystem::path>> keyed;
    for (const std::string& name : names) {
        keyed.emplace_back(natural_sort_key(name), name);
    }
    EXPECT_EQ(in_natural_order(std::move(keyed)),
              (std::vector<std::filesystem::path>{"a", "b9", "b10", "IMG7", "img007"}));
}

}  // namespace
}  // namespace travik

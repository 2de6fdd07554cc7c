/*
 * Feeds lists of member names, in archive order, to a MemberNames object and checks which name is
 * the first it refuses. The object remembers what it accepted, so a verdict can depend on earlier
 * names as well as on the name's own spelling. A table covers clashes between names and names
 * refused alone; two further tests cover the reason kept for a refusal and names that are not
 * valid UTF-8.
 */
#include "shrink/archive/member_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace travik {
namespace {

struct Case {
    const char* what;
    std::vector<std::string> names;
    int refused;  // index of the first refused name, -1 when all are accepted
};

// The index of the first name refused, or -1.
int first_refused(const std::vector<std::string>& names) {
    // A fresh object for each list keeps the names of one case from clashing with those of
    // another. Names after the first refusal are not tried.
    MemberNames seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!seen.accept(names[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(MemberNames, refuses_names_windows_would_merge_or_hide) {
    // Index 0 means the name is refused on its own, index 1 that the first name passed and the
    // second did not. For example xl/x/../media/a.png comes to xl/media/a.png, which is taken,
    // while a second xl/ passes because a folder entry may repeat.
    const std::vector<Case> cases = {
        {"an ordinary workbook",
         {"[Content_Types].xml", "_rels/.rels", "xl/", "xl/workbook.xml", "xl/media/",
          "xl/media/image1.png", "xl/media/image10.png", "xl/media/Image2.png"},
         -1},
        {"names differing only in case", {"xl/media/a.png", "xl/media/A.PNG"}, 1},
        {"non-ASCII letters differing in case", {"xl/media/Ärger.png", "xl/media/äRGER.png"}, 1},
        {"Greek capitals and small letters", {"xl/ΣΟΦΙΑ.png", "xl/σοφια.png"}, 1},
        {"Chinese names are distinct", {"xl/media/图片1.png", "xl/media/图片2.png"}, -1},
        {"a trailing dot", {"xl/media/a.png", "xl/media/a.png."}, 1},
        {"trailing spaces and dots", {"xl/media/a.png", "xl/media/a.png . "}, 1},
        {"a folder with a trailing space", {"xl/media/a.png", "xl/media /b.png"}, 1},
        {"a folder spelled in another case", {"xl/media/a.png", "XL/media/b.png"}, 1},
        {"a folder entry and a file in another case", {"xl/Media/", "xl/media/b.png"}, 1},
        {"an alternate data stream", {"xl/media/a.png:hidden"}, 0},
        {"a colon anywhere", {"xl/a:b/c.png"}, 0},
        {"the same file through ..", {"xl/media/a.png", "xl/x/../media/a.png"}, 1},
        {"the same file through a doubled separator", {"xl/media/a.png", "xl//media/a.png"}, 1},
        {"an exact duplicate", {"xl/a.xml", "xl/a.xml"}, 1},
        {"a repeated folder entry", {"xl/", "xl/"}, -1},
        {"a device name", {"xl/media/CON.png"}, 0},
        {"a device name in lower case as a folder", {"xl/nul/a.png"}, 0},
        {"a numbered device", {"xl/com7"}, 0},
        {"port 0", {"xl/media/COM0.png"}, 0},
        {"printer port 0", {"xl/media/lpt0.png"}, 0},
        {"a port with a superscript one", {"xl/media/COM\u00B9.png"}, 0},
        {"a printer port with a superscript three", {"xl/media/LPT\u00B3.png"}, 0},
        {"a superscript two as a folder", {"xl/com\u00B2/a.png"}, 0},
        {"a file where a folder is needed", {"xl/media/a", "xl/media/a/b.png"}, 1},
        {"a folder where a file is needed", {"xl/media/a/b.png", "xl/media/a"}, 1},
        {"a file and a folder apart only in case", {"xl/media/a", "xl/media/A/b.png"}, 1},
        {"not a device name",
         {"xl/CONSOLE.png", "xl/COM10.png", "xl/LPT10.png", "xl/COM\u2074.png", "xl/icon.png"},
         -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_refused(c.names), c.refused) << c.what;
    }
}

TEST(MemberNames, tells_a_file_and_folder_clash_from_other_refusals) {
    MemberNames names;
    EXPECT_TRUE(names.accept("xl/media/a"));
    EXPECT_FALSE(names.accept("xl/media/a/b.png"));
    EXPECT_TRUE(names.file_and_folder());
    // The flag describes the latest refusal: a device name is turned down for another reason, so
    // it must go back to false.
    EXPECT_FALSE(names.accept("xl/media/CON.png"));
    EXPECT_FALSE(names.file_and_folder());
}

TEST(MemberNames, keeps_bytes_that_are_not_utf8_apart) {
    // Both bytes are invalid in UTF-8. A conversion that replaced each with the same substitute
    // character would make the two names equal and refuse the second.
    EXPECT_EQ(first_refused({"xl/\xff.png", "xl/\xfe.png"}), -1);
    EXPECT_EQ(first_refused({"xl/\xff.png", "xl/\xff.png"}), 1);
}

}  // namespace
}  // namespace travik

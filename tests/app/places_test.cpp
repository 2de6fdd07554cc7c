// Where the window looks for its documents and Qt's translations: beside the executable in the
// build folder, in ../share/travik once installed.
#include <gtest/gtest.h>

#include <QLibraryInfo>

#include "app/about.h"
#include "app/places.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik::testing {
namespace {

TEST(Places, data_folders_are_beside_the_program_then_its_share_folder) {
    const fs::path bin = fs::path("/opt/travik/bin");
    // The second folder hangs off the parent of bin, so /opt/travik/bin leads to
    // /opt/travik/share/travik wherever the whole tree is installed.
    EXPECT_EQ(data_dirs(bin), (std::vector<fs::path>{bin, fs::path("/opt/travik/share/travik")}));
    const std::vector<fs::path> qt_dirs = qt_translation_dirs(bin);
    ASSERT_EQ(qt_dirs.size(), 3U);
    EXPECT_EQ(qt_dirs[0], bin / "translations");
    EXPECT_EQ(qt_dirs[1], fs::path("/opt/travik/share/travik/translations"));
    // Qt's own folder comes last and is asked of Qt at run time, since it depends on the
    // installation.
    EXPECT_EQ(qt_dirs[2],
              path_from_utf8(QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString()));
}

TEST(Places, documents_are_found_installed_or_in_the_build_folder) {
    struct Case {
        const char* name;
        bool beside;
        bool shared;
        const char* expected;  // "bin" or "share"
    };
    const Case cases[] = {
        {"build folder: beside the program", true, false, "bin"},
        {"installed: in share/travik", false, true, "share"},
        {"both: the program's own folder first", true, true, "bin"},
        {"nowhere: the program's folder, so the error names it", false, false, "bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scratch folder for each case keeps one case's documents from being found in the
        // next.
        ScratchDir dir;
        const fs::path bin = dir / "bin";
        const fs::path share = dir / "share" / "travik";
        fs::create_directories(bin);
        fs::create_directories(share);
        if (c.beside) {
            write_bytes(bin / "Privacy_English.txt", "x");
        }
        if (c.shared) {
            write_bytes(share / "EULA_zh_CN.txt", "x");
        }
        // A folder named like a document holds none.
        fs::create_directories(bin / "EULA_English.txt");
        // In the installed case bin holds nothing but the folder EULA_English.txt, so share is the
        // answer only if the search skips folders instead of going by the name alone.
        const fs::path found = resource_dir_among(data_dirs(bin));
        // Two spellings of one folder, such as a path through .. and a direct one, compare unequal
        // until normalised. The std::string makes == compare the text and not the pointers.
        EXPECT_EQ(found.lexically_normal(),
                  (std::string(c.expected) == "bin" ? bin : share).lexically_normal());
    }
}

TEST(Places, qt_translations_are_named_for_both_chinese_languages_and_built_beside_travik) {
    EXPECT_EQ(qt_translation_file(Language::zh_CN), "qtbase_zh_CN.qm");
    EXPECT_EQ(qt_translation_file(Language::zh_TW), "qtbase_zh_TW.qm");
    // Qt's built-in texts are already English, so this language needs no file, and the loop below
    // leaves it out.
    EXPECT_EQ(qt_translation_file(Language::en), "");
    for (const Language language : {Language::zh_CN, Language::zh_TW}) {
        // With one folder in the list the result is that folder or nothing, so has_value is
        // checked before the dereference.
        const std::optional<fs::path> found =
            first_holding({fs::path(TRAVIK_BUILD_TRANSLATIONS)}, qt_translation_file(language));
        ASSERT_TRUE(found.has_value()) << qt_translation_file(language);
        EXPECT_EQ(*found, fs::path(TRAVIK_BUILD_TRANSLATIONS));
    }
}

}  // namespace
}  // namespace travik::testing

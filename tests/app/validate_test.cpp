// Reading the window's fields: the derived output names, validate's order and its texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "app/validate.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using travik::testing::ScratchDir;
using travik::testing::write_bytes;

// Checks how the typed window fields turn into either job arguments or a single text key that
// names the refusal. The output-name test works on plain strings and touches no file. The fixture
// gives the other tests a scratch folder holding an input file, and problem() reduces the two-way
// result to an optional key. Taken together, the tests fix an order of checks: first the input
// file, then output equal to input, then the sizes.
TEST(OutputName, inserts_the_suffix_before_the_extension_in_the_input_folder) {
    // This holds on every platform. Where a backslash is no separator, the whole text is one file
    // name and the suffix still lands before the last dot.
    EXPECT_EQ(output_path_for("D:\\a\\b.xlsm"), "D:\\a\\b_图片缩小.xlsm");
#ifdef _WIN32
    EXPECT_EQ(output_path_for("\\\\server\\data\\Report.xlsx"),
              "\\\\server\\data\\Report_图片缩小.xlsx");
#else
    EXPECT_EQ(output_path_for("/data/Report.xlsx"), "/data/Report_图片缩小.xlsx");
#endif
    // The last dot starts the extension, so "Report.v2" stays together as the stem.
    EXPECT_EQ(output_path_for("Report.v2.xltx"), "Report.v2_图片缩小.xltx");
    EXPECT_EQ(output_name_for("/data/Report.xlsx"), "Report_图片缩小.xlsx");
    EXPECT_EQ(output_name_for("output.xlsx"), "output_图片缩小.xlsx");
}

class ValidateFields : public ::testing::Test {
  protected:
    // Has to be declared before book and out, because members are initialised in declaration order
    // and both paths are built from it.
    ScratchDir dir;
    std::string book = path_to_utf8(dir / "book.xlsx");
    // SetUp does not create this file, so tests start with an output that does not exist yet.
    std::string out = path_to_utf8(dir / "book_small.xlsx");

    void SetUp() override { write_bytes(dir / "book.xlsx", "not read by validation"); }

    // Returns the refusal's key, or nullopt when the fields were accepted. The accepted JobArgs
    // are dropped, so tests that look at paths or sizes call validate_fields themselves.
    static std::optional<TextKey> problem(const JobFields& fields) {
        const auto result = validate_fields(fields);
        if (const TextKey* key = std::get_if<TextKey>(&result)) {
            return *key;
        }
        return std::nullopt;
    }
};

TEST_F(ValidateFields, accepts_sizes_above_100_and_refuses_the_rest) {
    struct Case {
        const char* name;
        const char* width;
        const char* height;
        bool accepted;
    };
    // The limit is strict: 100 is refused and 101 passes, for width and height alike. The 30-digit
    // width does not fit in 64 bits and still has to be accepted, so overflow must not turn into a
    // refusal.
    const Case cases[] = {
        {"100 is refused", "100", "1200", false},
        {"101 is accepted", "101", "101", true},
        {"height 100 is refused", "1600", "100", false},
        {"spaces around", " 1600 ", "1200", true},
        {"full-width digits", "１６００", "1200", true},
        {"decimal", "1600.5", "1200", false},
        {"thousands separator", "1,600", "1200", false},
        {"empty", "", "1200", false},
        {"negative", "-1600", "1200", false},
        {"huge", "123456789012345678901234567890", "1200", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_fields({book, out, c.width, c.height});
        if (c.accepted) {
            ASSERT_TRUE(std::holds_alternative<JobArgs>(result));
        } else {
            // Checked with ASSERT because std::get throws when the variant holds the other type.
            ASSERT_TRUE(std::holds_alternative<TextKey>(result));
            EXPECT_EQ(std::get<TextKey>(result), TextKey::invalid_size);
        }
    }
}

TEST_F(ValidateFields, returns_trimmed_normalised_paths_and_the_sizes) {
    // Path equality already ignores a doubled separator but not a "." element, so the "/./" part
    // is what shows that the path was normalised. The spaces and the tab test the trimming.
    const std::string typed = "  " + path_to_utf8(dir.path()) + "//./book.xlsx\t";
    const auto result = validate_fields({typed, " " + out + " ", "1_600", "１２００"});
    ASSERT_TRUE(std::holds_alternative<JobArgs>(result));
    const JobArgs& args = std::get<JobArgs>(result);
    EXPECT_EQ(args.input, dir / "book.xlsx");
    EXPECT_EQ(args.output, dir / "book_small.xlsx");
    EXPECT_EQ(args.max_width, 1600);
    EXPECT_EQ(args.max_height, 1200);
}

TEST_F(ValidateFields, refuses_inputs_that_are_missing_or_not_workbooks) {
    write_bytes(dir / "BOOK2.XLSX", "x");
    write_bytes(dir / "book.xls", "x");
    write_bytes(dir / "macro.xlsm", "x");
    // Exists and has an accepted extension, so a test of existence and extension alone would let
    // it through.
    fs::create_directory(dir / "folder.xlsx");
    struct Case {
        const char* name;
        std::string input;
        std::optional<TextKey> expected;
    };
    // A nullopt means accepted. A blank field becomes the path ".", which exists but is a folder,
    // so it ends in invalid_file like the other folder.
    const Case cases[] = {
        {"upper-case extension", path_to_utf8(dir / "BOOK2.XLSX"), std::nullopt},
        {"macro workbook", path_to_utf8(dir / "macro.xlsm"), std::nullopt},
        {"old binary format", path_to_utf8(dir / "book.xls"), TextKey::invalid_file},
        {"missing file", path_to_utf8(dir / "absent.xlsx"), TextKey::invalid_file},
        {"folder named like a workbook", path_to_utf8(dir / "folder.xlsx"), TextKey::invalid_file},
        {"empty field is the current folder", "", TextKey::invalid_file},
        {"only white space", "  ", TextKey::invalid_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(problem({c.input, out, "1600", "1200"}), c.expected);
    }
}

TEST_F(ValidateFields, refuses_an_output_that_is_the_input) {
    // The "sub/.." case needs this folder, since the file system can resolve ".." only through a
    // folder that exists.
    fs::create_directory(dir / "sub");
    // Links need a privilege on Windows; the link case is left out where none can be made.
    std::error_code no_link;
    fs::create_symlink(dir / "book.xlsx", dir / "link.xlsx", no_link);
    const std::string folder = path_to_utf8(dir.path());
    struct Case {
        const char* name;
        std::string output;
    };
    std::vector<Case> cases = {
        {"same text", book},
        {"dot segments", folder + "/./book.xlsx"},
        {"dot-dot segments", folder + "/sub/../book.xlsx"},
    };
    if (!no_link) {
        cases.push_back({"symbolic link to the input", path_to_utf8(dir / "link.xlsx")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(problem({book, c.output, "1600", "1200"}), TextKey::same_file);
    }
    // Names compare as the file system compares them.
#ifdef _WIN32
    EXPECT_EQ(problem({book, folder + "/BOOK.xlsx", "1600", "1200"}), TextKey::same_file);
#else
    // Expects a file system that tells upper from lower case, where BOOK.xlsx is another file that
    // does not exist yet.
    EXPECT_EQ(problem({book, folder + "/BOOK.xlsx", "1600", "1200"}), std::nullopt);
#endif
}

TEST_F(ValidateFields, reports_the_first_failing_test) {
    // Input and sizes are both wrong here, and the input is reported. In the next line output and
    // sizes are wrong, and the output wins.
    EXPECT_EQ(problem({path_to_utf8(dir / "absent.xlsx"), book, "x", "y"}), TextKey::invalid_file);
    EXPECT_EQ(problem({book, book, "x", "y"}), TextKey::same_file);
}

TEST_F(ValidateFields, refuses_outputs_the_job_must_never_replace_or_cannot_write) {
    // Leaves five characters for ".xlsx", so the name is exactly as long as the limit: with 255
    // that is 250 letters plus 5. It is still refused, so a name needs some room to spare.
    const std::string long_name(longest_file_name(dir.path()) - 5, 'a');
    const std::string folder = path_to_utf8(dir.path());
    EXPECT_EQ(problem({book, folder + "/" + long_name + ".xlsx", "1600", "1200"}),
              TextKey::output_too_long);
#ifndef _WIN32
    // A device exists but is neither a regular file nor a folder, which sets it apart from the
    // folder accepted further down.
    EXPECT_EQ(problem({book, "/dev/null", "1600", "1200"}), TextKey::output_not_file);
#endif
    // Left to the job, which fails on them with the system's message.
    EXPECT_EQ(problem({book, folder + "/absent/out.xlsx", "1600", "1200"}), std::nullopt);
    EXPECT_EQ(problem({book, folder, "1600", "1200"}), std::nullopt);
}

TEST_F(ValidateFields, lets_an_empty_output_stand_for_the_current_folder) {
    const auto result = validate_fields({book, "  ", "1600", "1200"});
    ASSERT_TRUE(std::holds_alternative<JobArgs>(result));
    EXPECT_EQ(std::get<JobArgs>(result).output, fs::path("."));
}

}  // namespace
}  // namespace travik

// travik-cli --target-size: each output at or under the size, the line that says what was
// reached, and a target that cannot be met failing with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/cli_runner.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using namespace travik::testing;

// Runs travik-cli with a size limit on a workbook of two large photos, one landscape and one
// portrait, and checks the files on disk against what the run says. Sizes count in units of 1024,
// so 300KB means 307200 bytes. A malformed size is refused with status 2, while a well-formed one
// that cannot be reached fails with status 1. The JSON test splits the output with lines_of,
// because it checks where the target line stands as well as what it holds.
void write_photo_book(const fs::path& path) {
    write_workbook(path, {{"xl/media/image1.jpg", make_picture(2400, 1800, "jpg")},
                          {"xl/media/image2.jpg", make_picture(1800, 2400, "jpg")}});
}

TEST_F(Cli, target_size_must_be_a_size) {
    write_photo_book(scratch_ / "Book.xlsx");
    for (const char* value : {"abc", "0MB", "10TB", "-1MB", ""}) {
        SCOPED_TRACE(value);
        const CliRun result = run({"Book.xlsx", "out.xlsx", "--max-width", "1600", "--max-height",
                                   "1200", "--target-size", value});
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("--target-size must be a size such as 10MB, 7.3MB or 500KB"),
                  std::string::npos)
            << result.err;
        // The value is refused before an output appears.
        EXPECT_FALSE(fs::exists(scratch_ / "out.xlsx"));
    }
}

TEST_F(Cli, target_size_fits_each_output_or_fails_with_nothing_written) {
    write_photo_book(scratch_ / "Book.xlsx");
    const CliRun fitted = run({"Book.xlsx", "out.xlsx", "--max-width", "1600", "--max-height",
                               "1200", "--target-size", "300KB"});
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    EXPECT_LE(fs::file_size(scratch_ / "out.xlsx"), 300U * 1024);
    // The leading line end means that the target line starts a line of its own and is not the
    // first.
    EXPECT_NE(fitted.out.find("\nTarget 300.00 KB: "), std::string::npos) << fitted.out;
    EXPECT_NE(fitted.out.find(" (box "), std::string::npos) << fitted.out;
    // The first and the last occurrence being the same means that the line is not repeated,
    // however many passes the fitting took.
    EXPECT_EQ(fitted.out.find("[OK] image1.jpg"), fitted.out.rfind("[OK] image1.jpg"))
        << "one pass's lines only: " << fitted.out;

    const std::string kept = read_bytes(scratch_ / "out.xlsx");
    // Writes to the same out.xlsx on purpose: the fitted file from the run above must survive the
    // failure byte for byte.
    const CliRun impossible = run({"Book.xlsx", "out.xlsx", "--max-width", "1600",
                                   "--max-height", "1200", "--target-size", "3KB"});
    EXPECT_EQ(impossible.status, 1);
    EXPECT_NE(impossible.err.find("Target not met: "), std::string::npos) << impossible.err;
    EXPECT_EQ(read_bytes(scratch_ / "out.xlsx"), kept) << "the old output stays";

    fs::create_directory(scratch_ / "dir");
    write_photo_book(scratch_ / "Other.xlsx");
    const CliRun batch = run({"Book.xlsx", "Other.xlsx", "--output-dir", "dir", "--max-width",
                              "1600", "--max-height", "1200", "--target-size=250KB"});
    ASSERT_EQ(batch.status, 0) << batch.err;
    // The limit holds for each output separately, not for the batch as a sum.
    for (const char* name : {"Book.xlsx", "Other.xlsx"}) {
        EXPECT_LE(fs::file_size(scratch_ / "dir" / name), 250U * 1024) << name;
    }
}

// The lines of a text, without their ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        // On a last line without an end, find gives npos and min brings it back to the text's
        // size; start then moves past the size and the loop stops. So "a\n\nb" gives "a", "" and
        // "b", and a final line end adds no empty line.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_F(Cli, target_size_json_says_what_was_reached_right_before_the_last_line) {
    write_photo_book(scratch_ / "Book.xlsx");
    // With --ppi given, the target line is expected to carry a ppi field as well.
    const CliRun fitted = run({"Book.xlsx", "out.xlsx", "--max-width", "1600", "--max-height",
                               "1200", "--ppi", "220", "--target-size", "300KB", "--json"});
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    std::vector<std::string> lines = lines_of(fitted.out);
    // Guards the index size() - 2 below, which would wrap around for a shorter list.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_TRUE(lines.back().starts_with("{\"kind\":\"done\","));
    // A reference into lines: it must not be used once lines is refilled for the next run.
    const std::string& target = lines[lines.size() - 2];
    // The target is in bytes, 300 × 1024 = 307200, and the reported size must equal that of the
    // file on disk.
    EXPECT_TRUE(target.starts_with("{\"kind\":\"target\",\"target\":307200,\"met\":true,"
                                   "\"size\":" +
                                   std::to_string(fs::file_size(scratch_ / "out.xlsx")) +
                                   ",\"max_width\":"))
        << target;
    EXPECT_NE(target.find(",\"ppi\":"), std::string::npos) << target;
    EXPECT_EQ(target.find("quality"), std::string::npos) << target;
    EXPECT_NE(target.find(",\"passes\":"), std::string::npos) << target;
    // The capital T tells the text line from the lowercase "target" of the JSON fields.
    EXPECT_EQ(fitted.out.find("Target "), std::string::npos) << "no text line in JSON";

    const CliRun impossible = run({"Book.xlsx", "out2.xlsx", "--max-width", "1600",
                                   "--max-height", "1200", "--target-size", "3KB", "--json"});
    EXPECT_EQ(impossible.status, 1);
    lines = lines_of(impossible.out);
    // A target that is not met gives just two lines, the target and the error, with no lines for
    // single pictures. 3KB appears as 3 × 1024 = 3072.
    ASSERT_EQ(lines.size(), 2U) << impossible.out;
    EXPECT_TRUE(lines[0].starts_with("{\"kind\":\"target\",\"target\":3072,\"met\":false,"
                                     "\"passes\":"))
        << lines[0];
    EXPECT_NE(lines[0].find(",\"reason\":\"Target not met: "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("Log: "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("{\"kind\":\"error\",")) << lines[1];

    fs::create_directory(scratch_ / "dir");
    write_photo_book(scratch_ / "Other.xlsx");
    const CliRun batch = run({"Book.xlsx", "Other.xlsx", "--output-dir", "dir", "--max-width",
                              "1600", "--max-height", "1200", "--target-size=250KB", "--json"});
    ASSERT_EQ(batch.status, 0) << batch.err;
    lines = lines_of(batch.out);
    for (const char* name : {"Book.xlsx", "Other.xlsx"}) {
        // Looks the done line up by its file name, so the test does not depend on the order in
        // which the workbooks finish.
        const auto done = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("{\"kind\":\"done\",\"file\":\"" + std::string(name));
        });
        ASSERT_NE(done, lines.end()) << batch.out;
        // There has to be a line before it, or done - 1 would point outside the list.
        ASSERT_NE(done, lines.begin());
        // In a batch the target line names its file right after the kind, and it must directly
        // precede that file's done line, even when several workbooks report. 250 × 1024 = 256000.
        EXPECT_TRUE((done - 1)->starts_with("{\"kind\":\"target\",\"file\":\"" +
                                            std::string(name) +
                                            "\",\"target\":256000,\"met\":true,"))
            << *(done - 1);
    }
}

}  // namespace
}  // namespace travik

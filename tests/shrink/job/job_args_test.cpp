// The checks before a job: the size parser, the input, the same-file rule and the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shrink/job/job_args.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace travik {
namespace {

using travik::testing::ScratchDir;
#ifndef _WIN32
using travik::testing::unwritable_folder;
#endif
using travik::testing::write_bytes;

// The parser's ceiling: larger numbers are clamped to it rather than refused, so a result of MAX
// does not tell whether the input was exactly that.
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// One row of the table below; an empty value means the text must be refused.
struct SizeCase {
    const char* name;
    const char* text;
    std::optional<std::int64_t> value;
};

TEST(ParseSize, reads_whole_decimal_numbers_only) {
    // White space is dropped at the ends only, a sign must be ASCII and touch the first digit, and
    // an underscore needs a digit on both sides. The malformed entry is split after \xff because a
    // hex escape takes in all hex digits that follow, and would swallow the 00.
    const SizeCase cases[] = {
        {"plain", "1600", 1600},
        {"surrounding spaces", " 1600 ", 1600},
        {"tabs and line breaks", "\t1600\n", 1600},
        {"ideographic space and no-break space", "\u30001600\u00a0", 1600},
        {"full-width digits", "１６００", 1600},
        {"Arabic-Indic digits", "١٦٠٠", 1600},
        {"mixed digit scripts", "1６0０", 1600},
        {"leading zeros", "0101", 101},
        {"plus sign", "+1600", 1600},
        {"minus sign", "-1600", -1600},
        {"underscore between digits", "1_600", 1600},
        {"several single underscores", "1_6_0_0", 1600},
        {"beyond 64 bits clamps", "99999999999999999999999999", MAX},
        {"exactly the maximum", "9223372036854775807", MAX},
        {"one above the maximum", "9223372036854775808", MAX},
        {"empty", "", std::nullopt},
        {"only spaces", "   ", std::nullopt},
        {"only a sign", "+", std::nullopt},
        {"decimal point", "1600.5", std::nullopt},
        {"thousands separator", "1,600", std::nullopt},
        {"double underscore", "1__600", std::nullopt},
        {"leading underscore", "_1600", std::nullopt},
        {"trailing underscore", "1600_", std::nullopt},
        {"underscore after sign", "+_1600", std::nullopt},
        {"space inside", "16 00", std::nullopt},
        {"space after sign", "- 5", std::nullopt},
        {"two signs", "+-5", std::nullopt},
        {"letters", "1600px", std::nullopt},
        {"hexadecimal", "0x640", std::nullopt},
        {"exponent", "1e3", std::nullopt},
        {"full-width plus is no sign", "＋1600", std::nullopt},
        {"superscript digits are not decimal", "²", std::nullopt},
        {"malformed UTF-8",
         "16\xff"
         "00",
         std::nullopt},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_size(c.text), c.value);
    }
}

TEST(ParseSize, picture_limits_are_above_100) {
    // The bound is exclusive: 100 is refused and 101 is the smallest limit accepted. A number too
    // large for 64 bits still counts as valid, because it is clamped before the comparison.
    EXPECT_EQ(parse_picture_limit("100"), std::nullopt);
    EXPECT_EQ(parse_picture_limit("101"), 101);
    EXPECT_EQ(parse_picture_limit("-9999"), std::nullopt);
    EXPECT_EQ(parse_picture_limit("99999999999999999999"), MAX);
}

TEST(TrimWhiteSpace, removes_unicode_white_space_at_both_ends_only) {
    // The ideographic and no-break spaces take several bytes in UTF-8, so trimming has to go by
    // character; the space between a and b stays.
    EXPECT_EQ(trim_white_space("\u3000 a b\u00a0\n"), "a b");
    EXPECT_EQ(trim_white_space("  "), "");
    EXPECT_EQ(trim_white_space("报表.xlsx"), "报表.xlsx");
}

// Gives each test its own scratch folder with one input in it. The content is no real workbook, so
// a check that began to open the file would fail here.
class JobChecks : public ::testing::Test {
  protected:
    ScratchDir dir;
    // Must stay below dir: members are initialised in the order of declaration, and this one uses
    // dir.
    fs::path book = dir / "book.xlsx";
    void SetUp() override { write_bytes(book, "not read by the checks"); }
};

TEST_F(JobChecks, input_must_be_a_regular_workbook_file) {
    fs::create_directory(dir / "folder.xlsx");
    write_bytes(dir / "notes.zip", "x");
    // Links need a privilege on Windows; the link case is left out where none can be made.
    std::error_code no_link;
    // The error_code overload reports a failure in no_link instead of throwing, so the other cases
    // still run.
    fs::create_symlink(book, dir / "link.xlsx", no_link);
    struct Case {
        const char* name;
        fs::path input;
        std::optional<ArgProblem> expected;
    };
    // Neither test is enough alone: a folder with the right extension is refused for its kind, a
    // regular file for its extension. A vector, since the link case may be added below.
    std::vector<Case> cases = {
        {"a workbook", book, std::nullopt},
        {"missing", dir / "absent.xlsx", ArgProblem::input_missing},
        {"a folder named like a workbook", dir / "folder.xlsx", ArgProblem::input_not_file},
        {"another extension", dir / "notes.zip", ArgProblem::input_not_workbook},
    };
    if (!no_link) {
        cases.push_back({"a link to a workbook", dir / "link.xlsx", std::nullopt});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_input(c.input), c.expected);
    }
}

TEST_F(JobChecks, a_hard_link_to_the_input_is_the_same_file) {
    // Two different paths to one file, so comparing path text would not find the match.
    fs::create_hard_link(book, dir / "other.xlsx");
    EXPECT_TRUE(names_same_file(book, dir / "other.xlsx"));
    // No folder "sub" exists, so where the system looks up each part in turn this path cannot be
    // opened; the match then depends on folding "sub/.." away first.
    EXPECT_TRUE(names_same_file(book, dir / "sub" / ".." / "book.xlsx"));
    write_bytes(dir / "copy.xlsx", "not read by the checks");
    // Equal content does not make two files the same, and a path with nothing there yet is simply
    // a different file, not an error.
    EXPECT_FALSE(names_same_file(book, dir / "copy.xlsx"));
    EXPECT_FALSE(names_same_file(book, dir / "new.xlsx"));
}

#ifndef _WIN32
// A FIFO or a device used to be replaced by a regular file (as root, /dev/null itself).
TEST_F(JobChecks, refuses_an_output_that_is_a_device_fifo_or_socket) {
    ASSERT_EQ(mkfifo((dir / "pipe.xlsx").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "sock.xlsx").string();
    // sun_path is a small fixed array. Strictly less leaves room for the closing zero, which
    // copy() does not write but the {} above has already put there.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding alone creates the socket's entry in the folder; nothing has to listen on it.
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/null", dir / "null_link.xlsx");
    fs::create_directory(dir / "folder.xlsx");
    write_bytes(dir / "old.xlsx", "earlier output");

    const OutputRules strict{true};
    struct Case {
        const char* name;
        fs::path output;
        std::optional<ArgProblem> window;  // OutputRules{}
        std::optional<ArgProblem> cli;     // require_writable_place
    };
    // The two columns differ only for a folder at the output path and for a missing parent folder:
    // the default rules let both pass, the strict ones refuse them. Special files are refused
    // under both.
    const Case cases[] = {
        {"a FIFO", dir / "pipe.xlsx", ArgProblem::output_not_file, ArgProblem::output_not_file},
        {"a socket", dir / "sock.xlsx", ArgProblem::output_not_file, ArgProblem::output_not_file},
        {"a character device", "/dev/null", ArgProblem::output_not_file,
         ArgProblem::output_not_file},
        {"a link to a device is replaced, not written through", dir / "null_link.xlsx",
         std::nullopt, std::nullopt},
        {"a regular file", dir / "old.xlsx", std::nullopt, std::nullopt},
        {"nothing there yet", dir / "new.xlsx", std::nullopt, std::nullopt},
        {"a folder", dir / "folder.xlsx", std::nullopt, ArgProblem::output_is_folder},
        {"a missing folder", dir / "absent" / "new.xlsx", std::nullopt,
         ArgProblem::output_folder_missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_output(c.output), c.window);
        EXPECT_EQ(check_output(c.output, strict), c.cli);
    }
    close(sock);
}

TEST_F(JobChecks, refuses_an_output_folder_that_cannot_be_written) {
    // An empty path means that no such folder could be provided, as can happen for root, whom
    // permission bits do not stop.
    const fs::path locked = unwritable_folder(dir.path());
    if (locked.empty()) {
        GTEST_SKIP() << "no folder here that this user cannot write";
    }
    EXPECT_FALSE(folder_is_writable(locked));
    EXPECT_TRUE(folder_is_writable(dir.path()));
    EXPECT_EQ(check_output(locked / "out.xlsx", OutputRules{true}),
              ArgProblem::output_folder_not_writable);
    // The window's rules leave that to the job, which reports it when it packs.
    EXPECT_EQ(check_output(locked / "out.xlsx"), std::nullopt);
}
#endif

// Such a name used to fail only at packing, after every picture, because "<name>.tmp" and the
// ZIP library's "<name>.tmp.XXXXXX" do not fit where the name itself does.
TEST_F(JobChecks, refuses_output_names_whose_temporary_files_do_not_fit) {
    // The longest name that fits here: the name limit, or what the path limit leaves of it
    // (Windows without long paths allows 259 characters in all).
    const std::size_t path_room = longest_path(dir.path()) - dir.path().native().size() - 1;
    const std::size_t limit = std::min(longest_file_name(dir.path()), path_room);
    // The sizes are unsigned, so without this check the subtractions below could wrap to a huge
    // length. The 5 is the length of ".xlsx".
    ASSERT_GT(limit, OUTPUT_TEMP_NAME_EXTRA + 5);
    // With its extension this name has limit - OUTPUT_TEMP_NAME_EXTRA characters, so the longest
    // temporary name comes to exactly the limit. It is the last length that must pass.
    const std::string fits(limit - OUTPUT_TEMP_NAME_EXTRA - 5, 'a');
    // With its extension this name is exactly limit long: it would fit by itself, and only its
    // temporary files do not. With a limit of 255 that is 250 letters plus ".xlsx".
    const std::string too_long(limit - 5, 'a');
    EXPECT_EQ(check_output(dir / (fits + ".xlsx")), std::nullopt);
    EXPECT_EQ(check_output(dir / (too_long + ".xlsx")), ArgProblem::output_too_long);
    EXPECT_EQ(check_output(dir / (std::string(limit + 1, 'b')) / "out.xlsx", OutputRules{}),
              ArgProblem::output_too_long)
        << "a folder still to be made must fit as well";

    std::string deep = path_to_utf8(dir.path());
    // Adds folders of 200 characters until the folder path alone reaches the limit, so it is the
    // total length that is refused and not a single name.
    while (deep.size() < longest_path(dir.path())) {
        deep += "/" + std::string(200, 'c');
    }
    EXPECT_EQ(check_output(path_from_utf8(deep + "/out.xlsx")), ArgProblem::output_too_long);
}

TEST_F(JobChecks, reports_the_first_problem_in_order) {
    const fs::path out = dir / "out.xlsx";
    struct Case {
        const char* name;
        JobRequest request;
        std::optional<ArgProblem> expected;
    };
    // Most rows carry further faults behind the expected one, so moving a check changes the
    // answer: in the first row the output is empty and both sizes are bad, yet the missing input
    // is reported. The output's place comes last, after both sizes have passed.
    const Case cases[] = {
        {"input before all", {dir / "absent.xlsx", "", "x", "y", {}}, ArgProblem::input_missing},
        {"empty output", {book, "", "x", "y", {}}, ArgProblem::output_empty},
        {"same file before sizes", {book, book, "x", "y", {}}, ArgProblem::same_file},
        {"width before height", {book, out, "100", "y", {}}, ArgProblem::width_invalid},
        {"height", {book, out, "101", "100", {}}, ArgProblem::height_invalid},
        {"output last",
         {book, dir / "no" / "out.xlsx", "101", "101", OutputRules{true}},
         ArgProblem::output_folder_missing},
        {"all well", {book, out, "1_600", "１２００", {}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::variant<JobArgs, ArgProblem> result = check_job(c.request);
        if (c.expected) {
            // std::get throws on the wrong alternative, so the kind of result is settled first.
            ASSERT_TRUE(std::holds_alternative<ArgProblem>(result));
            EXPECT_EQ(std::get<ArgProblem>(result), *c.expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<JobArgs>(result));
            // These numbers belong to the one row that succeeds, "1_600" by full-width 1200;
            // another row without a problem would need the same sizes.
            EXPECT_EQ(std::get<JobArgs>(result).max_width, 1600);
            EXPECT_EQ(std::get<JobArgs>(result).max_height, 1200);
        }
    }
}

}  // namespace
}  // namespace travik

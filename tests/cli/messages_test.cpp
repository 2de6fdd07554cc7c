// travik-cli's messages: they name what is really wrong, and names cannot garble the terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cli/cli_runner.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

// Builds workbooks in the scratch folder, runs travik-cli on them as a separate process and
// compares its exit status and output with exact wording. Status 2 stands for a refused command
// line, 1 for a run in which a workbook failed, 0 for success. Error checks look at the first line
// alone, through first_line, so text after it does not matter. Some tests first prepare what the
// run will meet: an occupied temporary name, a held lock, a damaged picture, odd file names.
std::string first_line(const std::string& text) {
    // Without a line end, find gives npos and substr returns the whole text; an empty text gives
    // an empty line.
    return text.substr(0, text.find('\n'));
}

using Messages = Cli;

TEST_F(Messages, a_refusal_names_the_option_or_file_that_is_wrong) {
    write_book("in/a.xlsx");
    write_book("in/b.xlsx");
    // A folder and a FIFO occupy the names where the new versions would be written, one for each
    // wording of the refusal.
    fs::create_directories(scratch_ / "in/a.xlsx.tmp");
    ASSERT_EQ(mkfifo((scratch_ / "in/b.xlsx.tmp").c_str(), 0600), 0);
    testing::write_bytes(scratch_ / "a_file", "x");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"in/a.xlsx", "--in-place"},
         "travik-cli: in/a.xlsx cannot be replaced in place: in/a.xlsx.tmp, where its new "
         "version is written first, is a folder"},
        {{"in/b.xlsx", "--in-place"},
         "travik-cli: in/b.xlsx cannot be replaced in place: in/b.xlsx.tmp, where its new "
         "version is written first, is not a regular file"},
        {{"in/b.xlsx", "--output-dir", "a_file"},
         "travik-cli: the output folder is not a folder: a_file"},
        {{"in/a.xlsx", "out.xlsx", "--backup"}, "travik-cli: --backup needs --in-place"},
        {{"in/a.xlsx", "out.xlsx", "--suffix", "_s"}, "travik-cli: --suffix needs --output-dir"},
    };
    // The cases share one scratch folder, so each relies on the refusals before it having changed
    // nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CliRun r = run(with_size(c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(first_line(r.err), c.message);
    }
}

TEST_F(Messages, a_workbook_another_run_is_replacing_in_place_is_named_as_it_was_given) {
    write_book("in/b0.xlsx");
    write_book("in/b1.xlsx");
    // The claim that another travik-cli holds while it works on in/b0.xlsx in place.
    const int lock =
        open((scratch_ / "in/b0.xlsx.tmp.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // An flock belongs to the open file description, so the run, which opens the lock file itself,
    // conflicts with this one although the test started it. LOCK_NB makes a lock that is already
    // taken fail the test instead of hanging it.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::string original = testing::read_bytes(scratch_ / "in/b0.xlsx");
    const CliRun r = run(with_size({"in", "--in-place"}));
    // One failed workbook makes the whole status 1, yet b1 is still worked on and reported.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(first_line(r.err),
              "in/b0.xlsx: failed: Another job is writing this output: in/b0.xlsx");
    EXPECT_EQ(testing::read_bytes(scratch_ / "in/b0.xlsx"), original);
    EXPECT_TRUE(r.out.starts_with("in/b1.xlsx: ")) << r.out;
    EXPECT_TRUE(fs::exists(scratch_ / "in/b0.xlsx.tmp.lock")) << "the other run's claim stays";
    // Closing the descriptor releases the lock, so this has to come after the run.
    close(lock);
}

TEST_F(Messages, the_image_librarys_warnings_stay_off_standard_error) {
    const std::string jpeg = testing::make_picture(600, 400, "jpg");
    // Half of the JPEG's bytes keep its header but break off the picture data, which makes the
    // library warn when it decodes them.
    testing::write_workbook(scratch_ / "cut.xlsx",
                            {{"xl/media/image1.jpg", jpeg.substr(0, jpeg.size() / 2)}});
    fs::create_directory(scratch_ / "out");
    // libvips silences its warnings when VIPS_WARNING is set; a value inherited from the
    // developer's shell would let this test pass without proving anything.
    launcher_ = "env -u VIPS_WARNING";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cut.xlsx", "cut_small.xlsx"},
          std::vector<std::string>{"cut.xlsx", "--output-dir", "out"}}) {
        const CliRun r = run(with_size(args));
        EXPECT_EQ(r.err.find("VIPS-WARNING"), std::string::npos) << r.err;
        EXPECT_FALSE(r.out.empty());
    }
}

TEST_F(Messages, names_keep_every_byte_in_json_and_show_control_characters_escaped) {
    fs::create_directory(scratch_ / "in");
    fs::create_directory(scratch_ / "out");
    write_book("in/x.xlsx");
    // A lone 0xE9 is é in Latin-1 but invalid in UTF-8. The rename also frees in/x.xlsx for the
    // second workbook.
    fs::rename(scratch_ / "in/x.xlsx", scratch_.path() / "in" / "caf\xE9.xlsx");
    write_book("in/x.xlsx");
    // ESC followed by [31m switches a terminal to red text, so printing this name raw would change
    // the screen.
    fs::rename(scratch_ / "in/x.xlsx", scratch_.path() / "in" / "red\x1B[31m.xlsx");

    // The JSON form adds the stray byte to 0xDC00: 0xDC00 + 0xE9 = 0xDCE9, a lone surrogate that
    // no valid UTF-8 name can produce.
    const CliRun json = run(with_size({"in", "--output-dir", "out", "--json"}));
    ASSERT_EQ(json.status, 0) << json.err;
    // The byte 0xE9 that is not UTF-8 as \udce9: a reader recovers it (Python's surrogateescape).
    EXPECT_NE(json.out.find("{\"kind\":\"total\",\"file\":\"in/caf\\udce9.xlsx\",\"count\":2}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"file\":\"in/red\\u001b[31m.xlsx\""), std::string::npos);
    EXPECT_EQ(json.out.find("\xEF\xBF\xBD"), std::string::npos) << "no U+FFFD";

    const CliRun text = run(with_size({"in", "--output-dir", "out"}));
    ASSERT_EQ(text.status, 0) << text.err;
    // The doubled backslash expects four visible characters, \xE9, in place of the single byte.
    EXPECT_TRUE(text.out.starts_with("in/caf\\xE9.xlsx: ")) << text.out;
    EXPECT_NE(text.out.find("\nin/red\\x1B[31m.xlsx: "), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find('\x1B'), std::string::npos);

    // The name in a refusal goes to standard error, a different path from the result lines, and
    // has to be escaped there too.
    const CliRun refused = run(with_size({"gone\x1B[31m.xlsx", "out/gone.xlsx"}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(first_line(refused.err),
              "travik-cli: the input file does not exist: gone\\x1B[31m.xlsx");
}

}  // namespace
}  // namespace travik

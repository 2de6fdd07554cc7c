// travik-cli with many workbooks: what it refuses before work, and what it counts as failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shrink/job/human_size.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

// Runs travik-cli on batches of workbooks and checks the line between refusal and failure. Exit
// status 2 means the batch was refused before any work, with nothing on standard output; 1 means
// something failed while the rest was still done. Each test builds a small tree in the scratch
// folder, runs the program, then compares its status, both output streams and the files on disk.
// Text and JSON runs over the same tree have to agree on what failed.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after a hit, so overlapping matches count too.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class BatchOutcomes : public Cli {
  protected:
    // A workbook whose first picture is shrunk and whose second is no picture at all.
    void write_book_with_a_bad_picture(const std::string& name) {
        fs::create_directories((scratch_ / name).parent_path());
        // The second member has a picture's name but plain text as content. The workbook can still
        // be shrunk, which keeps a failed picture apart from a failed workbook.
        testing::write_workbook(scratch_ / name,
                                {{"xl/media/image1.png", testing::make_picture(300, 200, "png")},
                                 {"xl/media/image2.png", "not a picture"}});
    }
};

TEST_F(BatchOutcomes, refuses_an_output_that_would_replace_a_file_inside_an_input_folder) {
    write_book("T/t.xlsx");
    write_book("T/sub/t.xlsx");
    write_book("T/sub/u.xlsx");
    write_book("U/t.xlsx");
    write_book("U/v.xlsx");
    write_book("T/sub/v.xlsx");
    fs::create_directories(scratch_ / "T/empty");
    // Kept to show that the refused runs leave this file alone and that the last run replaces it.
    const std::string sub = testing::read_bytes(scratch_ / "T/sub/t.xlsx");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // In the first case the file at risk is an input itself. Without -r it is not, but it still
    // lies inside the input folder. The third case spells T as "T/empty/..", so the folder has to
    // be recognised by where it leads, while the message repeats it as typed.
    const Case cases[] = {
        {{"-r", "T", "--output-dir", "T/sub"},
         "travik-cli: T/t.xlsx would replace T/sub/t.xlsx, a file inside the input folder T"},
        {{"T", "--output-dir", "T/sub"},
         "travik-cli: T/t.xlsx would replace T/sub/t.xlsx, a file inside the input folder T"},
        {{"U/v.xlsx", "T/empty/..", "--output-dir", "T/sub"},
         "travik-cli: U/v.xlsx would replace T/sub/v.xlsx, a file inside the input folder "
         "T/empty/.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CliRun r = run(with_size(c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Compares the first line alone; without a line break, find gives npos and substr takes
        // the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
        EXPECT_EQ(testing::read_bytes(scratch_ / "T/sub/t.xlsx"), sub) << "a different workbook";
    }
    // New files inside an input tree are fine, and so is replacing a file outside them.
    const CliRun inside = run(with_size({"-r", "T", "--output-dir", "T/empty"}));
    EXPECT_EQ(inside.status, 0) << inside.err;
    // The path below T is kept under the output folder, so "sub" has to be made there.
    EXPECT_TRUE(fs::exists(scratch_ / "T/empty/sub/t.xlsx"));
    // Has to come last, because it replaces the file that the refused cases are compared with.
    const CliRun outside = run(with_size({"U", "--output-dir", "T/sub"}));
    EXPECT_EQ(outside.status, 0) << outside.err;
    EXPECT_NE(testing::read_bytes(scratch_ / "T/sub/t.xlsx"), sub);
}

TEST_F(BatchOutcomes, counts_failed_pictures_in_its_lines_totals_and_json_and_exits_1) {
    write_book_with_a_bad_picture("in/a.xlsx");
    write_book("in/b.xlsx");
    fs::create_directory(scratch_ / "out");

    const CliRun text = run(with_size({"in", "--output-dir", "out"}));
    EXPECT_EQ(text.status, 1) << "a picture failed";
    // Built after the run, as it needs the size of the finished output.
    const std::string a = "in/a.xlsx: " + human_size(fs::file_size(scratch_ / "in/a.xlsx")) +
                          " → " + human_size(fs::file_size(scratch_ / "out/a.xlsx")) +
                          ", 1 picture failed\n";
    EXPECT_TRUE(text.out.starts_with(a)) << text.out;
    EXPECT_NE(text.out.find("\nin/b.xlsx: "), std::string::npos);
    // The total's "failed: 0. " is not counted, because no line break follows the word there.
    EXPECT_EQ(count_of(text.out, "failed\n"), 2U) << "the workbook's line and the total\n"
                                                   << text.out;
    // This "failed" counts workbooks. Both were written, so it is 0 although a picture failed and
    // the exit status is 1.
    EXPECT_NE(text.out.find("Workbooks shrunk: 2, unchanged: 0, failed: 0. "), std::string::npos);
    EXPECT_TRUE(text.out.ends_with(", 1 picture failed\n")) << text.out;

    const CliRun json = run(with_size({"in", "--output-dir", "out", "--json", "-j", "2"}));
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.out.find("\"outcome\":\"shrunk\",\"before\":" +
                            std::to_string(fs::file_size(scratch_ / "in/a.xlsx")) + ",\"after\":" +
                            std::to_string(fs::file_size(scratch_ / "out/a.xlsx")) +
                            ",\"failed_pictures\":1}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"file\":\"in/b.xlsx\",\"output\":\"out/b.xlsx\""), std::string::npos);
    // Matches the record of b.xlsx alone: a.xlsx has a 1, and in the batch record a comma follows
    // the number instead of a brace.
    EXPECT_EQ(count_of(json.out, "\"failed_pictures\":0}"), 1U) << json.out;
    EXPECT_NE(json.out.find("\"failed\":0,\"failed_pictures\":1,"), std::string::npos) << json.out;

    // The form with one input keeps its own exit status; its summary counts the failure.
    const CliRun single = run(with_size({"in/a.xlsx", "single.xlsx"}));
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_NE(single.out.find("failed: 1."), std::string::npos) << single.out;
}

TEST_F(BatchOutcomes, a_sub_folder_it_may_not_read_is_reported_and_fails_the_batch) {
    write_book("in/a.xlsx");
    write_book("in/secret/b.xlsx");
    write_book("in/open/c.xlsx");
    fs::create_directory(scratch_ / "out");
    // Root reads every folder: the run is made as an unprivileged user.
    run_as_nobody();
    // Made before the change of user, so it has to be opened for the unprivileged run to write
    // into it.
    fs::permissions(scratch_ / "out", fs::perms::all);
    // Without any rights the folder cannot be listed. The workbook inside stays unknown, and the
    // report can name only the folder.
    fs::permissions(scratch_ / "in/secret", fs::perms::none);

    const CliRun text = run(with_size({"-r", "in", "--output-dir", "out"}));
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "travik-cli: cannot read the folder in/secret: Permission denied\n");
    EXPECT_TRUE(fs::exists(scratch_ / "out/a.xlsx"));
    EXPECT_TRUE(fs::exists(scratch_ / "out/open/c.xlsx")) << "the others are still done";

    const CliRun json = run(with_size({"-r", "in", "--output-dir", "out", "--json"}));
    EXPECT_EQ(json.status, 1);
    // The folder is reported ahead of the workbook records, since the inputs are gathered before
    // work starts.
    EXPECT_TRUE(json.out.starts_with("{\"kind\":\"unreadable_folder\",\"folder\":\"in/secret\","
                                     "\"message\":\"Permission denied\"}\n"))
        << json.out;
    EXPECT_NE(json.out.find(",\"unreadable_folders\":1}"), std::string::npos) << json.out;
    // Gives the rights back so that the tree can be removed afterwards.
    fs::permissions(scratch_ / "in/secret", fs::perms::owner_all);
}

TEST_F(BatchOutcomes, a_dry_run_reports_a_failure_without_writing_a_failure_log) {
    write_book("in/a.xlsx");
    write_book("in/broken.xlsx");
    testing::corrupt_member(scratch_ / "in/broken.xlsx", "xl/media/image1.png");
    // One run reports as text and the other as JSON. The failure goes to standard error in the
    // first and to standard output in the second, which is why the checks join both streams.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", "in", "--in-place"},
          std::vector<std::string>{"-n", "in", "--output-dir", ".", "--json"}}) {
        SCOPED_TRACE(args.back());
        const CliRun r = run(with_size(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(scratch_ / "TravikLogs")) << "nothing written outside";
        EXPECT_NE((r.err + r.out).find("Input archive test failed: xl/media/image1.png"),
                  std::string::npos)
            << r.err << r.out;
        EXPECT_EQ((r.err + r.out).find("Log: "), std::string::npos) << "no log to name";
    }
}

}  // namespace
}  // namespace travik

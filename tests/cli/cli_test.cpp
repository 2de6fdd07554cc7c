// travik-cli run as a user runs it: a child process with its own HOME and TMPDIR.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/job/human_size.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "tests/cli/cli_runner.h"

namespace travik {
namespace {

// Each case goes through run(), which starts travik-cli in the scratch folder, and has to give
// exit status 2, an empty standard output and the expected first line on standard error. The
// checks after it look for traces of work begun too early.
TEST_F(Cli, refuses_bad_arguments_with_exit_code_2_before_touching_anything) {
    write_book("Book.xlsx");
    testing::write_bytes(scratch_ / "notes.zip", "zip");
    fs::create_directory(scratch_ / "sub");
    // A second name for the input, so that the case using it fails only if the two paths are
    // compared by the file they reach and not by their text.
    fs::create_symlink(scratch_ / "Book.xlsx", scratch_ / "link.xlsx");
    fs::create_directory(scratch_ / "folder.xlsx");
    // Asserted because both the pipe.xlsx case and the is_fifo check in the loop depend on the
    // pipe being there.
    ASSERT_EQ(mkfifo((scratch_ / "pipe.xlsx").c_str(), 0600), 0);
    // Fits the file system, but "<name>.tmp.XXXXXX" beside it does not.
    const std::string long_name =
        std::string(longest_file_name(scratch_.path()) - 6, 'x') + ".xlsx";
    const std::vector<std::string> size = {"--max-width", "800", "--max-height", "600"};
    // Hides the with_size of cli_runner.h inside this test. The sizes it appends are valid, so the
    // only fault left in a case is the one its message names.
    auto with_size = [&](std::vector<std::string> args) {
        args.insert(args.end(), size.begin(), size.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        // The whole first line of standard error, without its newline.
        std::string message;
    };
    // Cases about the sizes themselves spell them out instead of calling with_size. Limits are
    // tried just outside the range: a width of 100 where more than 100 is needed, and palette
    // qualities 0 and 101 around 1 to 100. The empty argument list lacks the sizes too, yet the
    // missing file names are what gets reported.
    const Case cases[] = {
        {{}, "travik-cli: expected INPUT and OUTPUT"},
        {with_size({"Book.xlsx"}), "travik-cli: expected INPUT and OUTPUT"},
        {with_size({"Missing.xlsx", "out.xlsx"}),
         "travik-cli: the input file does not exist: Missing.xlsx"},
        {with_size({"notes.zip", "out.xlsx"}),
         "travik-cli: the input is not an Excel workbook (.xlsx, .xlsm, .xltx or .xltm): "
         "notes.zip"},
        {with_size({"folder.xlsx", "out.xlsx"}),
         "travik-cli: the input is not a file: folder.xlsx"},
        {with_size({"Book.xlsx", "sub"}), "travik-cli: the output is a folder: sub"},
        {with_size({"Book.xlsx", "absent/out.xlsx"}),
         "travik-cli: the output folder does not exist: absent/out.xlsx"},
        {with_size({"Book.xlsx", "pipe.xlsx"}),
         "travik-cli: the output exists and is not a regular file (a device, a pipe or a "
         "socket): pipe.xlsx"},
        {with_size({"Book.xlsx", long_name}),
         "travik-cli: the output path is too long for the file system: " + long_name},
        {with_size({"Book.xlsx", "-"}),
         "travik-cli: '-' is not a file name here: travik-cli reads and writes files only, not "
         "standard input or output"},
        {with_size({"Book.xlsx", "./sub/../Book.xlsx"}),
         "travik-cli: the output file must differ from the input file"},
        {with_size({"Book.xlsx", "link.xlsx"}),
         "travik-cli: the output file must differ from the input file"},
        {{"Book.xlsx", "out.xlsx", "--max-width", "100", "--max-height", "600"},
         "travik-cli: --max-width must be a whole number above 100, not \"100\""},
        {{"Book.xlsx", "out.xlsx", "--max-width=1e3", "--max-height", "600"},
         "travik-cli: --max-width must be a whole number above 100, not \"1e3\""},
        {{"Book.xlsx", "out.xlsx", "--max-width", "800", "--max-height", "-600"},
         "travik-cli: --max-height must be a whole number above 100, not \"-600\""},
        {{"Book.xlsx", "out.xlsx", "--max-width", "800", "--max-height", "1,600"},
         "travik-cli: --max-height must be a whole number above 100, not \"1,600\""},
        {{"Book.xlsx", "out.xlsx", "--max-width", "800"}, "travik-cli: --max-height is required"},
        {with_size({"Book.xlsx", "out.xlsx", "--fast"}), "travik-cli: unknown option --fast"},
        {with_size({"Book.xlsx", "out.xlsx", "--lang", "fr"}),
         "travik-cli: --lang must be en, zh_CN or zh_TW, not \"fr\""},
        {{"Book.xlsx", "out.xlsx", "--max-height", "600", "--max-width"},
         "travik-cli: --max-width needs a value"},
        {with_size({"Book.xlsx", "out.xlsx", "--png-palette=0"}),
         "travik-cli: --png-palette quality must be a whole number from 1 to 100, not \"0\""},
        {with_size({"Book.xlsx", "out.xlsx", "--png-palette=101"}),
         "travik-cli: --png-palette quality must be a whole number from 1 to 100, not \"101\""},
    };
    // Copied into a vector because one more case is added at run time, and only where it can be
    // set up.
    std::vector<Case> all(std::begin(cases), std::end(cases));
#ifndef _WIN32
    // An empty path means there is no unwritable folder to test with, and the case is left out.
    if (const fs::path locked = testing::unwritable_folder(scratch_.path()); !locked.empty()) {
        const std::string output = (locked / "out.xlsx").string();
        all.push_back({with_size({"Book.xlsx", output}),
                       "travik-cli: the output folder is not writable: " + output});
    }
#endif
    for (const Case& c : all) {
        std::string trace;
        for (const std::string& arg : c.args) {
            trace += arg + " ";
        }
        SCOPED_TRACE(trace);
        // The cases share one scratch folder that is not rebuilt between them, so a file created
        // by one run would also fail the cases after it.
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Only the first line is compared; without a newline, find returns npos and the whole text
        // is.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
        EXPECT_FALSE(fs::exists(scratch_ / "out.xlsx"));
        // A failed job names a log in this folder, so its absence shows that no job got that far.
        EXPECT_FALSE(fs::exists(scratch_ / "TravikLogs"));
        EXPECT_FALSE(fs::exists(scratch_ / "-"));
        // Putting a finished file in place of the pipe would turn it into a regular file.
        EXPECT_TRUE(fs::is_fifo(scratch_ / "pipe.xlsx"));
    }
}

// Full-width digits with an underscore are accepted, and so is a height of twenty digits, which is
// more than 64 bits hold. Both must come out no smaller than the 300×200 picture for it to be
// skipped: reading the width only up to the underscore would give 1.
TEST_F(Cli, reads_sizes_as_the_window_does) {
    write_book("Book.xlsx");
    const CliRun r = run({"Book.xlsx", "out.xlsx", "--max-width", "１_６００", "--max-height",
                          "99999999999999999999"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "[SKIP] image1.png");
}

// With standard output closed, the first file the job opened got descriptor 1 and the JSON
// lines were written into a picture being re-encoded.
TEST_F(Cli, a_closed_standard_output_never_reaches_the_workbook) {
    write_book("Book.xlsx");
    const CliRun r = run({"Book.xlsx", "out.xlsx", "--max-width", "150", "--max-height", "150",
                          "--json", "--threads", "1"},
                         ">&-");
    // A closed output counts as success, unlike the failed write in the next test, which gives
    // status 1.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const testing::Member& member : testing::read_zip(scratch_ / "out.xlsx")) {
        // At 300×200 this picture exceeds the 150×150 limit and is re-encoded, whereas the 120×120
        // one fits.
        if (member.name == "xl/media/image1.png") {
            // The eight bytes every PNG file starts with; text written over the start of the
            // picture would replace them.
            EXPECT_EQ(member.data.substr(0, 8), "\x89PNG\r\n\x1a\n");
        }
        // Each JSON line carries this key, so the search finds a stray line at whatever place in a
        // member it landed.
        EXPECT_EQ(member.data.find("\"kind\""), std::string::npos) << member.name;
    }
}

TEST_F(Cli, a_failed_write_to_standard_output_ends_the_report_not_the_job) {
    // Every write to this device fails with "No space left on device", which is the reason
    // expected in the message below.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    write_book("Book.xlsx");
    const CliRun r =
        run({"Book.xlsx", "out.xlsx", "--max-width", "150", "--max-height", "150"}, ">/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("travik-cli: could not write to standard output (No space left on "
                         "device)"),
              std::string::npos)
        << r.err;
    // The job has to finish although its report could not be written: the output opens as a zip
    // with as many members as the input.
    const std::vector<testing::Member> members = testing::read_zip(scratch_ / "out.xlsx");
    EXPECT_EQ(members.size(), testing::read_zip(scratch_ / "Book.xlsx").size());
}

TEST_F(Cli, prints_one_json_object_per_message) {
    write_book("Book.XLSX");  // the extension is compared lower-cased
    // Options are given before and after the file names, and a value both as its own argument and
    // after "=". The quotes in the output name have to be escaped in the "done" line.
    const CliRun r =
        run({"--json", "Book.XLSX", "out \"1\".xlsx", "--max-width", "150", "--max-height=150"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sizes are taken from the files after the run, since they depend on how well the pictures
    // compress.
    const std::string before = human_size(fs::file_size(scratch_ / "Book.XLSX"));
    const std::string after = human_size(fs::file_size(scratch_ / "out \"1\".xlsx"));
    // The whole output is compared, so the order counts too: the total first, each picture's log
    // line before its progress, then the sizes, and "done" last. 300×200 is halved to 150×100 to
    // fit a width of 150.
    EXPECT_EQ(r.out,
              "{\"kind\":\"total\",\"count\":2}\n"
              "{\"kind\":\"log\",\"line\":\"[OK] image1.png: 300×200 → 150×100\"}\n"
              "{\"kind\":\"progress\",\"index\":1,\"total\":2}\n"
              "{\"kind\":\"log\",\"line\":\"[SKIP] image2.jpg\"}\n"
              "{\"kind\":\"progress\",\"index\":2,\"total\":2}\n"
              "{\"kind\":\"sizes\",\"summary\":\"Resized: 1, skipped: 1, failed: 0. " +
                  before + " → " + after +
                  "\"}\n"
                  "{\"kind\":\"done\",\"output\":\"out \\\"1\\\".xlsx\"}\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, prints_log_lines_and_summary_as_text_in_the_chosen_language) {
    write_book("Book.xlsx");
    const CliRun r = run(
        {"Book.xlsx", "out.xlsx", "--max-width", "150", "--max-height", "150", "--lang", "zh_TW"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text form carries the log lines and the summary only; the total, progress and done
    // messages of the JSON form have no line here.
    EXPECT_EQ(
        r.out,
        "[成功] image1.png: 300×200 → 150×100\n[略過] image2.jpg\n已縮小：1，已略過：1，失敗：0。" +
            human_size(fs::file_size(scratch_ / "Book.xlsx")) + " → " +
            human_size(fs::file_size(scratch_ / "out.xlsx")) + "\n");
    EXPECT_EQ(r.err, "") << "no progress bar when standard error is not a terminal";
}

TEST_F(Cli, png_palette_mode_is_asked_for_by_its_option) {
    // A screenshot that already fits: left alone by default, made smaller in palette mode.
    testing::write_workbook(
        scratch_ / "Book.xlsx",
        {{"xl/media/image1.png",
          testing::encode_image(testing::make_screenshot_like(600, 400), ".png")}});
    for (const char* palette : {"", "--png-palette", "--png-palette=70"}) {
        SCOPED_TRACE(palette);
        // Each pass starts without the previous output, so the runs differ in their palette option
        // alone.
        fs::remove(scratch_ / "out.xlsx");
        std::vector<std::string> args = {"Book.xlsx", "out.xlsx", "--max-width", "1600",
                                         "--max-height", "1200"};
        // The default run gets no extra argument at all, because run() would quote an empty one
        // and pass it on as a further argument.
        if (*palette != '\0') {
            args.emplace_back(palette);
        }
        const CliRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The size stays 600×400 in palette mode, so the line names the reduced colours as the
        // change.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), *palette == '\0'
                                                         ? "[SKIP] image1.png"
                                                         : "[OK] image1.png: 600×400 → 600×400 (stored with fewer colours)");
    }
}

// The arguments are valid and the job itself fails, for want of pictures in the workbook, hence
// status 1 and not the 2 of refused arguments.
TEST_F(Cli, reports_a_failed_job_with_exit_code_1) {
    testing::write_workbook(scratch_ / "Plain.xlsx", {});
    // Stands in the output's place beforehand, to show at the end that neither failed run replaced
    // it.
    testing::write_bytes(scratch_ / "out.xlsx", "earlier output");
    // Compared as a prefix, because the rest of the log's file name differs from run to run.
    const std::string log_prefix =
        "xl/media not found\n\nLog: " + (scratch_ / "TravikLogs").string() + "/error_";

    const CliRun text =
        run({"Plain.xlsx", "out.xlsx", "--max-width", "800", "--max-height", "600"});
    EXPECT_EQ(text.status, 1);
    // As text the error goes to standard error; with --json it is an object on standard output.
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err.substr(0, log_prefix.size()), log_prefix) << text.err;

    const CliRun json =
        run({"Plain.xlsx", "out.xlsx", "--max-width", "800", "--max-height", "600", "--json"});
    EXPECT_EQ(json.status, 1);
    // The line breaks of the message are escaped, which keeps the object on one line.
    const std::string json_prefix =
        "{\"kind\":\"error\",\"message\":\"xl/media not found\\n\\nLog: ";
    EXPECT_EQ(json.out.substr(0, json_prefix.size()), json_prefix) << json.out;
    // The last seven characters: the end of the log's name, the closing quote and brace, and the
    // newline.
    EXPECT_EQ(json.out.substr(json.out.size() - 7), ".log\"}\n");
    EXPECT_EQ(testing::read_bytes(scratch_ / "out.xlsx"), "earlier output");
}

// Help is asked for without file names or sizes and still ends with status 0, on standard output.
TEST_F(Cli, explains_itself) {
    const CliRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // Looks for fragments only, so the wording around them may change freely.
    for (const char* part : {"--max-width", "--max-height", "--lang", "--json", "Exit status"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace travik
#endif

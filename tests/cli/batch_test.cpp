// travik-cli with many workbooks: folders, an output folder, in place with backups, dry runs.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "shrink/job/human_size.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

#ifndef _WIN32
#include "tests/cli/cli_runner.h"
#include "tests/support/locked_folder.h"

namespace travik {
namespace {

// Every file below a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& root) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // Names are relative to the root, and the map keeps them sorted, so two snapshots of one
        // tree can be compared with ==.
        const std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_regular_file()) {
            out[name] = {testing::read_bytes(entry.path()), entry.last_write_time()};
        } else {
            // A folder gets a fixed text and an empty time. A new or missing folder then shows up,
            // while its own modification time, which changes when a file inside comes or goes, is
            // left out.
            out[name] = {"<folder>", {}};
        }
    }
    return out;
}

// Splits at line breaks and drops them. A break at the end adds no empty line: "a\nb\n" gives "a"
// and "b", while "a\n\nb" keeps the empty line in the middle.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // Without a further break, end is npos and the length is far too large; substr cuts it to
        // what is left, and the next step ends the loop.
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

class Batch : public Cli {
  protected:
    // Formats with the program's own human_size, so the tests compare which size is reported and
    // not how sizes are written.
    std::string size_of(const std::string& name) {
        return human_size(fs::file_size(scratch_ / name));
    }
    bool is_workbook(const std::string& name) {
        // Compares the number of archive members: the basic ones plus 2. A lost or added member is
        // noticed, but changed bytes inside a member are not.
        return testing::read_zip(scratch_ / name).size() == testing::workbook_members().size() + 2;
    }
    // in/a.xlsx, in/b.xlsm, in/sub/c.xlsx, in/sub/deeper/D.XLSX, plus files that are no
    // workbooks and a folder named like one.
    void write_tree() {
        for (const char* name :
             {"in/a.xlsx", "in/b.xlsm", "in/sub/c.xlsx", "in/sub/deeper/D.XLSX"}) {
            write_book(name);
        }
        testing::write_bytes(scratch_ / "in/notes.txt", "notes");
        testing::write_bytes(scratch_ / "in/sub/old.xls", "binary");
        fs::create_directories(scratch_ / "in/folder.xlsx");
        // The output folder has to exist before a run, as a missing one is refused.
        fs::create_directory(scratch_ / "out");
    }
};

TEST_F(Batch, takes_the_workbooks_of_folders_into_an_output_folder) {
    write_tree();
    // Serves as the "before" size in all three cases, though the last one begins with
    // in/sub/c.xlsx. That works as long as write_book makes files of equal size.
    const std::string before = size_of("in/a.xlsx");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    };
    // Without -r only the workbooks directly in the folder are taken. Files named one by one lose
    // their folder, so in/sub/c.xlsx becomes out/c_small.xlsx, and they keep the order of the
    // command line instead of being sorted.
    const Case cases[] = {
        {"one level", {"in", "--output-dir", "out"}, {"out/a.xlsx", "out/b.xlsm"}},
        {"recursive keeps the sub-folder paths",
         {"-r", "in", "--output-dir=out"},
         {"out/a.xlsx", "out/b.xlsm", "out/sub/c.xlsx", "out/sub/deeper/D.XLSX"}},
        {"named files and a suffix",
         {"in/sub/c.xlsx", "in/a.xlsx", "--output-dir", "out", "--suffix", "_small"},
         {"out/c_small.xlsx", "out/a_small.xlsx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, or results of the case before would be counted at the end.
        fs::remove_all(scratch_ / "out");
        fs::create_directory(scratch_ / "out");
        const CliRun r = run(with_size(c.args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const std::string& output : c.outputs) {
            ASSERT_TRUE(fs::exists(scratch_ / output)) << output;
            EXPECT_TRUE(is_workbook(output)) << output;
        }
        const std::vector<std::string> lines = lines_of(r.out);
        // One line per workbook and one for the total, so the recursive case has 4 + 1 = 5 lines.
        ASSERT_EQ(lines.size(), c.outputs.size() + 1) << r.out;
        const std::string after = size_of(c.outputs[0]);
        // Cuts the line at its first colon, so the sizes are compared without the file name.
        EXPECT_EQ(lines[0].substr(lines[0].find(':')), ": " + before + " → " + after);
        EXPECT_TRUE(
            lines.back().starts_with("Workbooks shrunk: " + std::to_string(c.outputs.size()) +
                                     ", unchanged: 0, failed: 0. "))
            << lines.back();
        // Counts the files alone, as sub-folders are expected. A temporary file left behind would
        // make the number too high.
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(scratch_ / "out")) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, c.outputs.size()) << "only the workbooks' results";
    }
}

TEST_F(Batch, checks_everything_before_any_work_with_exit_code_2) {
    write_tree();
    write_book("other/a.xlsx");
    testing::write_bytes(scratch_ / "in/a.xlsx.bak", "earlier backup");
    // A folder in the place where the result of in/a.xlsx would go.
    fs::create_directory(scratch_ / "out/a.xlsx");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several cases break more than one rule and so fix the order of the checks. In the first,
    // both inputs would write new/a.xlsx, but the missing folder is reported. In the third, two
    // inputs lead to other/a.xlsx, but writing over its own input is reported. A notes.txt named
    // directly is an error, while inside a folder it is passed over. The last input is an empty
    // folder named like a workbook and is searched as a folder.
    const Case cases[] = {
        {{"in/a.xlsx", "other/a.xlsx", "--output-dir", "new"},
         "travik-cli: the output folder does not exist: new"},
        {{"in/b.xlsm", "in/b.xlsm", "--output-dir", "out"},
         "travik-cli: in/b.xlsm and in/b.xlsm would both write out/b.xlsm"},
        {{"in/b.xlsm", "other/a.xlsx", "in/sub/../a.xlsx", "--output-dir", "other"},
         "travik-cli: the output file must differ from the input file: other/a.xlsx"},
        {{"in/a.xlsx", "--output-dir", "out"}, "travik-cli: the output is a folder: out/a.xlsx"},
        {{"in/a.xlsx", "--in-place", "--backup"},
         "travik-cli: the backup exists already, and is never overwritten: in/a.xlsx.bak"},
        {{"in/b.xlsm", "in/notes.txt", "--in-place"},
         "travik-cli: the input is not an Excel workbook (.xlsx, .xlsm, .xltx or .xltm): "
         "in/notes.txt"},
        {{"in/b.xlsm", "missing.xlsx", "--in-place"},
         "travik-cli: the input file does not exist: missing.xlsx"},
        {{"in/b.xlsm", "-", "--in-place"},
         "travik-cli: '-' is not a file name here: travik-cli reads and writes files only, not "
         "standard input or output"},
        {{"in/b.xlsm", "--in-place", "--output-dir", "out"},
         "travik-cli: --output-dir and --in-place cannot be used together"},
        {{"in/b.xlsm", "out.xlsx", "-r"},
         "travik-cli: --recursive needs --output-dir or --in-place"},
        {{"in/b.xlsm", "--in-place", "-j", "0"},
         "travik-cli: --jobs must be a whole number from 1 to 1024 or \"auto\", not \"0\""},
        {{"in/folder.xlsx", "--in-place"}, "travik-cli: no workbooks found in the inputs"},
    };
    // Copied into a vector so that the cases depending on folder rights can be added at run time.
    std::vector<Case> all(std::begin(cases), std::end(cases));
#ifndef _WIN32
    // The path is empty where no such folder can be had, and the case is then left out.
    if (const fs::path locked = testing::unwritable_folder(scratch_.path()); !locked.empty()) {
        all.push_back({{"in/b.xlsm", "--output-dir", locked.string()},
                       "travik-cli: the output folder is not writable: " + locked.string()});
    }
    // In place, the new version is first written beside the input, so its folder must take it.
    const testing::LockedFolder beside(scratch_.path(), "locked",
                                       [&](const fs::path&) { write_book("locked/b.xlsm"); });
    if (!beside.path().empty()) {
        all.push_back({{"locked/b.xlsm", "--in-place"},
                       "travik-cli: the folder of locked/b.xlsm is not writable"});
    }
#endif
    // Taken once the locked folders exist too, as otherwise they would look like something the
    // program had made.
    const auto before = snapshot(scratch_.path());
    for (const Case& c : all) {
        std::string trace;
        for (const std::string& arg : c.args) {
            trace += arg + " ";
        }
        SCOPED_TRACE(trace);
        const CliRun r = run(with_size(c.args));
        EXPECT_EQ(r.status, 2);
        // Nothing on standard output shows that no workbook was started, even where the first
        // input was a good one.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    }
    // Left in the scratch folder by the runs themselves and absent from the first snapshot, so it
    // has to go before the comparison.
    fs::remove(scratch_ / "stderr.txt");
    auto after = snapshot(scratch_.path());
    EXPECT_EQ(after, before) << "nothing written, made or replaced";
}

TEST_F(Batch, replaces_inputs_in_place_keeping_backups_and_times) {
    write_book("in/a.xlsx");
    write_book("in/b.xlsx");
    const std::string original = testing::read_bytes(scratch_ / "in/a.xlsx");
    // A full day back, so a file written during the test cannot match the time by chance.
    const auto old_time = fs::last_write_time(scratch_ / "in/a.xlsx") - std::chrono::hours(24);
    fs::last_write_time(scratch_ / "in/a.xlsx", old_time);
    fs::last_write_time(scratch_ / "in/b.xlsx", old_time);

    // The suffix given with --backup= replaces the .bak that is used without one, and -p carries
    // the modification time over to the new version.
    const CliRun r = run(with_size({"in", "--in-place", "--backup=.orig", "-p"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::read_bytes(scratch_ / "in/a.xlsx.orig"), original);
    // Smaller than the bytes read before the run, so the file was really replaced and not just
    // backed up.
    EXPECT_LT(fs::file_size(scratch_ / "in/a.xlsx"), original.size());
    EXPECT_TRUE(is_workbook("in/a.xlsx"));
    EXPECT_EQ(fs::last_write_time(scratch_ / "in/a.xlsx"), old_time);
    // The backup has the old time as well, so it stands for the original in both content and date.
    EXPECT_EQ(fs::last_write_time(scratch_ / "in/a.xlsx.orig"), old_time);
    EXPECT_TRUE(fs::exists(scratch_ / "in/b.xlsx.orig"));
    EXPECT_FALSE(fs::exists(scratch_ / "in/a.xlsx.tmp"));
    // The size before comes from the saved bytes, since in/a.xlsx already holds the new version.
    EXPECT_EQ(lines_of(r.out)[0],
              "in/a.xlsx: " + human_size(original.size()) + " → " + size_of("in/a.xlsx"));
}

TEST_F(Batch, workbooks_with_nothing_to_shrink_are_unchanged_not_failed) {
    fs::create_directory(scratch_ / "in");
    testing::write_workbook(scratch_ / "in/plain.xlsx", {});
    // Its one media member is a .gif, which is left as it is, so the workbook counts as unchanged
    // like the one without media.
    testing::write_workbook(scratch_ / "in/drawing.xlsx", {{"xl/media/image1.gif", "GIF89a"}});
    fs::create_directory(scratch_ / "out");
    const std::string plain = testing::read_bytes(scratch_ / "in/plain.xlsx");
    const std::string size = size_of("in/plain.xlsx");

    const CliRun into_folder = run(with_size({"in", "--output-dir", "out"}));
    ASSERT_EQ(into_folder.status, 0) << into_folder.err;
    // The workbooks come in name order, drawing before plain. Nothing shrank, so the total shows
    // the same sum on both sides of the arrow.
    EXPECT_EQ(into_folder.out, "in/drawing.xlsx: unchanged (" + size_of("in/drawing.xlsx") +
                                   ")\nin/plain.xlsx: unchanged (" + size +
                                   ")\nWorkbooks shrunk: 0, unchanged: 2, failed: 0. " +
                                   human_size(fs::file_size(scratch_ / "in/plain.xlsx") +
                                              fs::file_size(scratch_ / "in/drawing.xlsx")) +
                                   " → " +
                                   human_size(fs::file_size(scratch_ / "in/plain.xlsx") +
                                              fs::file_size(scratch_ / "in/drawing.xlsx")) +
                                   "\n");
    EXPECT_EQ(testing::read_bytes(scratch_ / "out/plain.xlsx"), plain) << "a byte-for-byte copy";
    EXPECT_FALSE(fs::exists(scratch_ / "TravikLogs"))
        << "no failure log for a workbook without pictures";

    // The snapshot holds times as well as bytes, so even rewriting a file with the same content
    // would be noticed, and a backup would appear as an extra entry.
    const auto before = snapshot(scratch_ / "in");
    const CliRun in_place = run(with_size({"in", "--in-place", "--backup"}));
    ASSERT_EQ(in_place.status, 0) << in_place.err;
    EXPECT_EQ(snapshot(scratch_ / "in"), before) << "untouched, and no backup made";
}

TEST_F(Batch, goes_on_after_a_failure_and_exits_1) {
    for (const char* name : {"in/1.xlsx", "in/2/broken.xlsx", "in/3.xlsx"}) {
        write_book(name);
    }
    // The damaged workbook is the middle one of three, so out/3.xlsx proves that the batch went on
    // after the failure.
    testing::corrupt_member(scratch_ / "in/2/broken.xlsx", "xl/media/image1.png");
    fs::create_directory(scratch_ / "out");
    const CliRun r = run(with_size({"-r", "in", "--output-dir", "out", "--lang", "zh_CN"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_workbook("out/1.xlsx"));
    EXPECT_FALSE(fs::exists(scratch_ / "out/2")) << "no empty folder made for a failed workbook";
    EXPECT_TRUE(is_workbook("out/3.xlsx"));
    // The program's own words follow --lang, down to the full-width colon, while the archive error
    // itself stays in English.
    const std::string failed =
        "in/2/broken.xlsx：失败：Input archive test failed: xl/media/image1.png";
    EXPECT_EQ(r.err.substr(0, failed.size()), failed) << r.err;
    // Checks only that a log is named.
    EXPECT_NE(r.err.find("Log: "), std::string::npos);
    const std::vector<std::string> lines = lines_of(r.out);
    // Two finished workbooks and the total. The failed one is reported on standard error and has
    // no line here.
    ASSERT_EQ(lines.size(), 3U) << r.out;
    EXPECT_TRUE(lines[0].starts_with("in/1.xlsx：")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("in/3.xlsx：")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("工作簿已缩小：2，未变更：0，失败：1。")) << lines[2];

    // Runs again over the results of the first run, so existing files in the output folder have to
    // be replaced without complaint.
    const CliRun json = run(with_size({"-r", "in", "--output-dir", "out", "--json", "-j", "3"}));
    EXPECT_EQ(json.status, 1);
    const std::string error =
        "{\"kind\":\"error\",\"file\":\"in/2/broken.xlsx\",\"message\":\"Input archive test "
        "failed: xl/media/image1.png\\n\\nLog: ";
    EXPECT_NE(json.out.find(error), std::string::npos) << json.out;
    // With --json a failed workbook gives two records on standard output: an error with the
    // message, then a file_done with the outcome "failed", as every workbook of the batch gets
    // one.
    EXPECT_NE(json.out.find("{\"kind\":\"file_done\",\"file\":\"in/2/broken.xlsx\",\"output\":"
                            "\"out/2/broken.xlsx\",\"outcome\":\"failed\",\"before\":"),
              std::string::npos);
    EXPECT_NE(json.out.find("\"shrunk\":2,\"unchanged\":0,\"failed\":1,"), std::string::npos);
}

TEST_F(Batch, a_dry_run_reports_and_writes_nothing) {
    write_tree();
    testing::write_workbook(scratch_ / "in/plain.xlsx", {});
    write_book("in/sub/broken.xlsx");
    testing::corrupt_member(scratch_ / "in/sub/broken.xlsx", "xl/media/image1.png");
    const auto before = snapshot(scratch_.path());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", "-r", "in", "--output-dir", "out"},
          std::vector<std::string>{"--dry-run", "in", "--in-place", "--backup"}}) {
        const CliRun r = run(with_size(args));
        // The first form, known by its short -n, goes into sub-folders and meets
        // in/sub/broken.xlsx, so it exits with 1. The second stays at the top level, finds nothing
        // damaged and exits with 0.
        const bool recursive = args[0] == "-n";
        ASSERT_EQ(r.status, recursive ? 1 : 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(lines[0].substr(0, 11), "in/a.xlsx: ");
        // The total is marked too, so no line can be taken for the report of a real run.
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.ends_with(" (dry run)")) << line;
        }
        // Removed in each round, since the run before the comparison has just written it.
        fs::remove(scratch_ / "stderr.txt");
        // A failure is reported as in a real run, but its failure log stays in the temporary
        // folder.
        EXPECT_EQ(snapshot(scratch_.path()), before);
    }
}

TEST_F(Batch, json_records_carry_the_file_and_end_with_the_batch) {
    write_book("in/a.xlsx");
    testing::write_workbook(scratch_ / "in/plain.xlsx", {});
    fs::create_directory(scratch_ / "out");
    const CliRun r = run(with_size({"in", "--output-dir", "out", "--json", "-j", "2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::uint64_t a = fs::file_size(scratch_ / "in/a.xlsx");
    const std::uint64_t a_out = fs::file_size(scratch_ / "out/a.xlsx");
    const std::uint64_t plain = fs::file_size(scratch_ / "in/plain.xlsx");
    const std::vector<std::string> lines = lines_of(r.out);
    // a.xlsx accounts for the first eight lines, from total to file_done. plain.xlsx has no
    // picture to report on and adds just its file_done, and the batch record closes the output.
    ASSERT_EQ(lines.size(), 10U) << r.out;
    // With two jobs plain.xlsx can finish first, yet the records of a.xlsx come before it, because
    // they follow the order of the inputs.
    EXPECT_EQ(lines[0], "{\"kind\":\"total\",\"file\":\"in/a.xlsx\",\"count\":2}");
    EXPECT_EQ(lines[6], "{\"kind\":\"done\",\"file\":\"in/a.xlsx\",\"output\":\"out/a.xlsx\"}");
    EXPECT_EQ(lines[7],
              "{\"kind\":\"file_done\",\"file\":\"in/a.xlsx\",\"output\":\"out/"
              "a.xlsx\",\"outcome\":\"shrunk\",\"before\":" +
                  std::to_string(a) + ",\"after\":" + std::to_string(a_out) +
                  ",\"failed_pictures\":0}");
    EXPECT_EQ(lines[8],
              "{\"kind\":\"file_done\",\"file\":\"in/plain.xlsx\",\"output\":\"out/"
              "plain.xlsx\",\"outcome\":\"unchanged\",\"before\":" +
                  std::to_string(plain) + ",\"after\":" + std::to_string(plain) +
                  ",\"failed_pictures\":0}");
    // The sums take in unchanged workbooks with the same size on both sides: a + plain before,
    // a_out + plain after.
    EXPECT_EQ(lines[9],
              "{\"kind\":\"batch\",\"workbooks\":2,\"shrunk\":1,\"unchanged\":1,"
              "\"failed\":0,\"failed_pictures\":0,\"before\":" +
                  std::to_string(a + plain) + ",\"after\":" + std::to_string(a_out + plain) + "}");
}

TEST_F(Batch, side_by_side_jobs_report_in_input_order_and_quiet_keeps_the_total) {
    for (int i = 1; i <= 6; ++i) {
        write_book("in/" + std::to_string(i) + ".xlsx");
    }
    fs::create_directory(scratch_ / "one");
    fs::create_directory(scratch_ / "many");
    // The run with a single job gives the order and the texts that the parallel run has to match.
    const CliRun one = run(with_size({"in", "--output-dir", "one", "-j", "1"}));
    const CliRun many = run(with_size({"in", "--output-dir", "many", "--jobs=auto"}));
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    // The two runs write to different folders and can still be compared as whole texts, because
    // the lines name the inputs and not the outputs.
    EXPECT_EQ(many.out, one.out);
    for (int i = 1; i <= 6; ++i) {
        const std::string name = std::to_string(i) + ".xlsx";
        EXPECT_EQ(testing::read_zip(scratch_ / "many" / name).size(),
                  testing::read_zip(scratch_ / "one" / name).size());
    }
    const CliRun quiet = run(with_size({"in", "--output-dir", "many", "-q", "-j3"}));
    // -q drops the lines of the workbooks and leaves the total. lines_of removed its line break,
    // so it is added again. The job count is also accepted directly behind -j.
    EXPECT_EQ(quiet.out, lines_of(one.out).back() + "\n");
}

}  // namespace
}  // namespace travik
#endif

// The shown-size mode on the workbooks it is for, beside the box: a report of phone photos shown
// 8 to 12 cm wide, a catalogue of 2000×2000 photos shown 3.2 cm wide, the report re-saved by
// LibreOffice (when it is installed), and a workbook of 10,000 drawings with 20,000 anchors whose
// scan time is printed beside the job's.
//   shown_bench [PPI [THREADS]]   (default 220 ppi, 4 workers)
//   shown_bench --write-many PATH  writes only the workbook of 10,000 drawings, for a profiler
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/workbooks.h"
#include "shrink/job/job.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "tests/support/shown_parts.h"

namespace {

namespace fs = std::filesystem;
using travik::bench::Size;
using travik::testing::BookParts;
using namespace travik::testing;

// The extents in a drawing's XML are in English Metric Units, 360,000 to the centimetre.
constexpr std::int64_t CM = 360000;

struct Shown {
    std::string picture;  // its encoded bytes
    // Whole tenths keep a width such as 3.2 cm exact as the integer 32.
    std::int64_t width_cm_tenths;
    double aspect;  // height over width
};

// One sheet per picture group, each picture one-cell anchored at its shown size.
void write_book(const fs::path& path, const std::vector<Shown>& pictures, std::size_t per_sheet) {
    BookParts book;
    std::vector<Member> media;
    // per_sheet must be at least 1, since it is both the step and a divisor. Six pictures at 3 per
    // sheet give first = 0 and 3, hence drawing1.xml and drawing2.xml.
    for (std::size_t first = 0; first < pictures.size(); first += per_sheet) {
        const std::string sheet = book.add_sheet();
        const std::string drawing =
            "xl/drawings/drawing" + std::to_string(first / per_sheet + 1) + ".xml";
        book.relate(sheet, "drawing", drawing);
        std::string anchors;
        for (std::size_t i = first; i < std::min(first + per_sheet, pictures.size()); ++i) {
            // Numbered over the whole book, not per sheet, so that no two pictures share a part
            // name.
            const std::string name = "xl/media/image" + std::to_string(i + 1) + ".jpeg";
            const std::string id = book.relate(drawing, "image", name);
            // Multiplying before dividing loses nothing here: 32 tenths give 32 * 360000 / 10 =
            // 1,152,000. The height follows from the aspect, so a width of 2,880,000 at 0.75 gives
            // 2,160,000.
            const std::int64_t cx = pictures[i].width_cm_tenths * CM / 10;
            const auto cy = static_cast<std::int64_t>(static_cast<double>(cx) * pictures[i].aspect);
            anchors += one_cell_anchor(1, static_cast<int>(i * 20), cx, cy, picture_xml(id, cx, cy));
            media.push_back({name, pictures[i].picture, false});
        }
        book.add_part(drawing, drawing_xml(anchors), DRAWING_CONTENT);
    }
    // The pictures were gathered aside because the book holds only the XML parts; they go into the
    // archive after them.
    std::vector<Member> members = book.members();
    members.insert(members.end(), media.begin(), media.end());
    write_zip(path, members);
}

// 10,000 sheets, each with a drawing of two anchors: a cell anchor over set column widths and a
// one-cell anchor, all showing the catalogue's photos.
void write_many_drawings(const fs::path& path, const std::vector<std::string>& photos) {
    BookParts book;
    std::vector<Member> media;
    // At least one photo is needed, as the sheets below choose theirs modulo the number of media.
    for (std::size_t i = 0; i < photos.size(); ++i) {
        media.push_back({"xl/media/image" + std::to_string(i + 1) + ".jpeg", photos[i], false});
    }
    for (std::size_t s = 0; s < 10000; ++s) {
        const std::string sheet = book.add_sheet(
            R"(<cols><col min="1" max="3" width="14" customWidth="1"/></cols>)",
            R"(<row r="1" ht="40" customHeight="1"/><row r="2" ht="40" customHeight="1"/>)");
        const std::string drawing = "xl/drawings/drawing" + std::to_string(s + 1) + ".xml";
        book.relate(sheet, "drawing", drawing);
        // Neighbouring sheets overlap in their photos: with 12, sheet 0 shows images 1 and 2, and
        // sheet 11 shows 12 and 1. The archive therefore holds each photo once, however many
        // anchors show it.
        const std::string a = book.relate(drawing, "image", media[s % media.size()].name);
        const std::string b = book.relate(drawing, "image", media[(s + 1) % media.size()].name);
        // The picture in the two-cell anchor gets zero extents, so its shown size has to come from
        // the columns and rows it spans. That is why the sheet sets their widths and heights.
        book.add_part(drawing,
                      drawing_xml(two_cell_anchor(0, 0, 1, 2, picture_xml(a, 0, 0)) +
                                  one_cell_anchor(3, 3, 3 * CM, 3 * CM, picture_xml(b, 3 * CM, 3 * CM))),
                      DRAWING_CONTENT);
    }
    std::vector<Member> members = book.members();
    members.insert(members.end(), media.begin(), media.end());
    write_zip(path, members);
}

double seconds(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e9;
}

// Throws when the file does not exist, so run() asks for the output's size only after the job has
// reported "done".
double megabytes(const fs::path& path) {
    return static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}

// One job; prints the output's size, the job's time and, in the shown-size mode, the scan's.
void run(const fs::path& input, const fs::path& folder, unsigned ppi, unsigned threads) {
    travik::JobOptions options;
    options.threads = threads;
    // Stays zero unless the job reports a stage named "shown". The callback writes to it by
    // reference, so it has to outlive the job.
    std::chrono::nanoseconds scan{0};
    options.on_stage = [&](std::string_view stage, std::chrono::nanoseconds elapsed) {
        if (stage == "shown") {
            scan = elapsed;
        }
    };
    travik::JobQueue queue;
    // The name depends only on the input's stem, so the box run and the shown run of a workbook
    // share one output path. The size must be printed before the next run.
    travik::JobArgs args{input, folder / (input.stem().string() + "_out.xlsx"), 1600, 1200};
    // Zero selects the plain 1600×1200 box, as the labels below show.
    args.ppi = ppi;
    const auto started = std::chrono::steady_clock::now();
    travik::process_excel(args, queue, {folder / "logs", folder}, options);
    // Taken before the queue is emptied, so that reading the messages does not count as job time.
    const double total = seconds(std::chrono::steady_clock::now() - started);
    std::string last;
    // Only the final message decides. An error is replaced by its text for the report below, and
    // an empty queue leaves last empty, which also counts as a failure.
    while (std::optional<travik::JobMessage> m = queue.try_take()) {
        last = m->kind == "error" ? m->text : m->kind;
    }
    if (last != "done") {
        std::printf("    %-22s the job failed: %s\n", ppi == 0 ? "box 1600×1200" : "shown", last.c_str());
        return;
    }
    std::printf("    %-22s %8.2f MB  job %7.2f s", ppi == 0 ? "box 1600×1200" : ("shown at " + std::to_string(ppi) + " ppi").c_str(),
                megabytes(args.output), total);
    if (ppi != 0) {
        std::printf("  scan %6.3f s (%.1f %% of the job)", seconds(scan), 100.0 * seconds(scan) / total);
    }
    std::printf("\n");
}

void measure(const char* title, const fs::path& input, const fs::path& folder, unsigned ppi,
             unsigned threads) {
    // The box run comes first as the yardstick for the shown-size run on the same input.
    std::printf("%s: input %.2f MB\n", title, megabytes(input));
    run(input, folder, 0, threads);
    run(input, folder, ppi, threads);
}

}  // namespace

int main(int argc, char** argv) {
    travik::init_image_library();
    if (argc == 3 && std::string_view(argv[1]) == "--write-many") {
        std::vector<std::string> photos;
        // The same photo arguments as for the catalogue below, so the profiler gets the workbook
        // that the full benchmark measures.
        for (int i = 0; i < 12; ++i) {
            photos.push_back(travik::bench::photo_jpeg(Size{2000, 2000}, i * 10 + 5));
        }
        write_many_drawings(argv[2], photos);
        return 0;
    }
    const unsigned ppi = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 220;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
    const ScratchDir dir;
    std::vector<Shown> report;
    // One width for each of the six photos; the loop below indexes this array, so the two counts
    // must change together.
    const double widths[] = {8.0, 9.0, 10.0, 11.0, 12.0, 8.0};
    for (int i = 0; i < 6; ++i) {
        report.push_back({travik::bench::photo_jpeg(Size{4000, 3000}, i * 10 + 1),
                          static_cast<std::int64_t>(widths[i] * 10), 0.75});
    }
    std::vector<Shown> catalogue;
    std::vector<std::string> photos;
    for (int i = 0; i < 12; ++i) {
        photos.push_back(travik::bench::photo_jpeg(Size{2000, 2000}, i * 10 + 5));
        // Shown 3.2 cm wide, a photo needs about 3.2 / 2.54 * 220 = 277 pixels across at the
        // default resolution, against 2000 stored.
        catalogue.push_back({photos.back(), 32, 1.0});
    }
    const fs::path report_path = dir / "report.xlsx";
    // Three per sheet spreads the report over two sheets, while the catalogue's 12 all fit on one.
    write_book(report_path, report, 3);
    measure("report, 6 photos 4000×3000 shown 8-12 cm", report_path, dir.path(), ppi, threads);
    const fs::path catalogue_path = dir / "catalogue.xlsx";
    write_book(catalogue_path, catalogue, 12);
    measure("catalogue, 12 photos 2000×2000 shown 3.2 cm", catalogue_path, dir.path(), ppi, threads);

    const fs::path resaved = dir / "libreoffice";
    // A profile of its own keeps this conversion apart from the user's settings and from a
    // LibreOffice that is already open. The converted file keeps its base name, hence report.xlsx
    // in the output folder.
    const std::string command = "libreoffice -env:UserInstallation=file://" +
                                (dir / "lo-profile").string() +
                                " --headless --convert-to xlsx --outdir " + resaved.string() + " " +
                                report_path.string() + " >/dev/null 2>&1";
    // The file is checked too, because a zero exit status alone does not prove that a workbook was
    // written.
    if (std::system(command.c_str()) == 0 && fs::exists(resaved / "report.xlsx")) {
        measure("the report re-saved by LibreOffice", resaved / "report.xlsx", dir.path(), ppi, threads);
    } else {
        std::printf("the report re-saved by LibreOffice: not measured (no libreoffice)\n");
    }

    const fs::path many = dir / "many_drawings.xlsx";
    write_many_drawings(many, photos);
    measure("10,000 drawings, 20,000 anchors, 12 photos 2000×2000", many, dir.path(), ppi, threads);
    return 0;
}

// The window over a list of many small workbooks against travik-cli -j auto over the same
// folder, on the same machine:
//
//   window_list_bench [--books N] [--rounds R]
//
// The workbooks are batch_bench's (two JPEG photos, one PNG screenshot, one small PNG each;
// limits 1280x1024). The window runs in this process on Qt's offscreen platform, from a click on
// Start to the end of the run as the window shows it; travik-cli runs as a child. The best of R
// rounds is shown, the two sides taking turns to go first. The figure to watch: "window / travik-cli", target at most 1.10.
#include <vips/vips8>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/app.h"
#include "bench/child_run.h"
#include "bench/list_options.h"
#include "shrink/job/pool.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using travik::bench::list_options;
using travik::bench::ProgramRun;
using travik::bench::run_program;

// Boxes answered at once: the run's end box is all the window shows.
travik::Dialogs silent_dialogs() {
    travik::Dialogs dialogs;
    dialogs.ask_yes_no = [](QWidget*, const QString&, const QString&) { return true; };
    dialogs.show_info = [](QWidget*, const QString&, const QString&) {};
    dialogs.show_warning = [](QWidget*, const QString&, const QString& message) {
        std::fprintf(stderr, "warning: %s\n", message.toStdString().c_str());
    };
    dialogs.show_error = dialogs.show_warning;
    return dialogs;
}

double run_window(const fs::path& books, const fs::path& output, const fs::path& scratch) {
    travik::App window(silent_dialogs(),
                       travik::AppPlaces{{}, travik::JobPlaces{scratch, scratch}});
    window.add_inputs({QString::fromStdString(travik::path_to_utf8(books))});
    window.findChild<QComboBox*>("preset_combo")->setCurrentText("CUSTOM");
    window.findChild<QLineEdit*>("width_entry")->setText("1280");
    window.findChild<QLineEdit*>("height_entry")->setText("1024");
    window.findChild<QComboBox*>("results_combo")->setCurrentIndex(1);
    window.findChild<QLineEdit*>("results_folder_entry")
        ->setText(QString::fromStdString(travik::path_to_utf8(output)));
    auto* start = window.findChild<QPushButton*>("start_button");
    const auto began = Clock::now();
    start->click();
    while (!start->isEnabled() || travik::running_workers() > 0 || !window.book_queue->empty()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void fresh(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto [books, rounds] = list_options(argc, argv);
    const fs::path folder =
        travik::temp_folder() / ("travik_window_list_bench_" + std::to_string(getpid()));
    // batch_bench makes the workbooks in a process of its own.
    if (!run_program(TRAVIK_BATCH_BENCH, {"--make", folder.string(), std::to_string(books)})
             .ok()) {
        std::fprintf(stderr, "could not make the workbooks\n");
        return 1;
    }
    QApplication application(argc, argv);
    travik::init_image_library();
    double window_best = 1e300;
    double cli_best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        // Taken in turns, so that neither side always meets a warm or a busy machine first.
        double cli = 0;
        double window = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side + r) % 2 == 0) {
                fresh(folder / "cli");
                const ProgramRun run =
                    run_program(TRAVIK_CLI, {(folder / "books").string(), "--output-dir",
                                             (folder / "cli").string(), "-j", "auto",
                                             "--max-width", "1280", "--max-height", "1024"});
                cli = run.ok() ? run.seconds : -1;
            } else {
                fresh(folder / "window");
                fresh(folder / "scratch");
                window = run_window(folder / "books", folder / "window", folder / "scratch");
            }
        }
        if (cli < 0) {
            std::fprintf(stderr, "travik-cli failed\n");
            return 1;
        }
        cli_best = std::min(cli_best, cli);
        window_best = std::min(window_best, window);
    }
    std::printf("%d workbooks of 4 pictures; %u cores; best of %d\n", books,
                travik::available_cores(), rounds);
    std::printf("travik-cli -j auto                 %8.2f s wall\n", cli_best);
    std::printf("window, the list into a folder     %8.2f s wall\n", window_best);
    std::printf("window / travik-cli:               %.2f (target at most 1.10)\n",
                window_best / cli_best);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}

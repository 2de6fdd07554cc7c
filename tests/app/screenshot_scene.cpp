// Puts the real window (with Qt's real boxes) into one scene for a screen grab:
//   travik_screenshot_scene SCENE LANGUAGE [SAMPLE_WORKBOOK]
// SCENE is main, done, about, document, overwrite (the question before replacing an output),
// error (the box of a failed job), checking or packing (a job in that phase), shown (the sizing
// choice as shown in the workbook), or list, list_running, list_done (a list of workbooks
// before, during and after a run); LANGUAGE is zh_CN, zh_TW or en. Once the scene is on
// screen it prints "ready" and the X11 ids of the windows to grab, then quits a few seconds later.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/sizing.h"
#include "app/validate.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "texts/texts.h"

namespace {

namespace fs = std::filesystem;
using travik::App;

void announce(const QList<QWidget*>& windows) {
    std::cout << "ready";
    for (QWidget* window : windows) {
        std::cout << ' ' << window->winId();
    }
    std::cout << std::endl;
    QTimer::singleShot(4000, qApp, [] { QCoreApplication::quit(); });
}

void set_paths(App& window, const fs::path& input, const std::string& output) {
    window.findChild<QLineEdit*>("input_entry")
        ->setText(QString::fromStdString(travik::path_to_utf8(input)));
    window.findChild<QLineEdit*>("output_entry")->setText(QString::fromStdString(output));
}

// Announces the window and the modal box once a box is on screen.
void announce_when_a_box_shows(App& window) {
    auto* watch = new QTimer(&window);
    QObject::connect(watch, &QTimer::timeout, &window, [&window, watch] {
        if (QApplication::activeModalWidget() != nullptr) {
            watch->stop();
            QTimer::singleShot(500, &window, [&window] {
                announce({&window, QApplication::activeModalWidget()});
            });
        }
    });
    watch->start(100);
}

// The finished job, announced once the worker is done and every message is shown.
void stage_done(App& window, const fs::path& work, travik::Language language, const char* sample) {
    fs::create_directories(work);
    const char* name = language == travik::Language::en      ? "Survey 2025.xlsx"
                       : language == travik::Language::zh_TW ? "問卷調查 2025.xlsx"
                                                             : "问卷调查 2025.xlsx";
    const fs::path input = work / travik::path_from_utf8(name);
    fs::copy_file(sample, input, fs::copy_options::overwrite_existing);
    set_paths(window, input, travik::output_path_for(travik::path_to_utf8(input)));
    window.start_processing();
    auto* watch = new QTimer(&window);
    QObject::connect(watch, &QTimer::timeout, &window, [&window, watch] {
        if (window.findChild<QPushButton*>("start_button")->isEnabled() &&
            travik::running_workers() == 0 && window.message_queue->empty()) {
            watch->stop();
            QTimer::singleShot(500, &window, [&window] { announce({&window}); });
        }
    });
    watch->start(100);
}

// The names of the list scenes' workbooks, in each language.
std::vector<std::string> list_names(travik::Language language) {
    if (language == travik::Language::en) {
        return {"Inspection January.xlsx", "Inspection February.xlsx", "Inspection March.xlsx",
                "Catalogue North.xlsx",    "Catalogue South.xlsx",     "Price list.xlsx"};
    }
    if (language == travik::Language::zh_TW) {
        return {"一月巡檢報告.xlsx",       "二月巡檢報告.xlsx",       "三月巡檢報告.xlsx",
                "供應商目錄（華北）.xlsx", "供應商目錄（華南）.xlsx", "價目表.xlsx"};
    }
    return {"一月巡检报告.xlsx",       "二月巡检报告.xlsx",       "三月巡检报告.xlsx",
            "供应商目录（华北）.xlsx", "供应商目录（华南）.xlsx", "价目表.xlsx"};
}

// A folder of workbooks in the list: before a run (scene list), while it runs (list_running)
// or after it (list_done). The last workbook is damaged, to show a failure.
void stage_list(App& window, const fs::path& work, travik::Language language,
                const std::string& scene, const char* sample) {
    const fs::path folder = work / "reports";
    fs::create_directories(folder);
    const std::vector<std::string> names = list_names(language);
    QStringList paths;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path book = folder / travik::path_from_utf8(names[i]);
        if (i + 1 < names.size()) {
            fs::copy_file(sample, book, fs::copy_options::overwrite_existing);
        } else {
            std::ofstream(book, std::ios::binary) << "not a workbook";
        }
        paths << QString::fromStdString(travik::path_to_utf8(book));
    }
    std::ofstream(folder / "notes.txt") << "x";
    paths << QString::fromStdString(travik::path_to_utf8(folder / "notes.txt"));
    window.add_inputs(paths);
    if (scene == "list") {
        QTimer::singleShot(800, &window, [&window] { announce({&window}); });
        return;
    }
    window.start_processing();
    auto* watch = new QTimer(&window);
    QObject::connect(watch, &QTimer::timeout, &window, [&window, watch, scene] {
        const bool ended = window.findChild<QPushButton*>("start_button")->isEnabled() &&
                           travik::running_workers() == 0 && window.book_queue->empty();
        const auto* bar = window.findChild<QProgressBar*>("progress_bar");
        const bool midway = bar->value() > 0 && bar->value() * 4 >= bar->maximum();
        if (scene == "list_done" ? ended : midway) {
            watch->stop();
            if (scene == "list_done") {
                // The damaged workbook's failure is the last row.
                window.findChild<QTreeWidget*>("book_list")->scrollToBottom();
                QTimer::singleShot(500, &window, [&window] { announce({&window}); });
            } else {
                announce({&window});
            }
        }
    });
    watch->start(20);
}

// The question before replacing an output, or the box of a failed job.
void stage_box(App& window, const fs::path& work, const std::string& scene, const char* sample) {
    const fs::path input = work / "book.xlsx";
    const fs::path output = work / "book_small.xlsx";
    if (scene == "overwrite") {
        fs::copy_file(sample, input, fs::copy_options::overwrite_existing);
        fs::copy_file(sample, output, fs::copy_options::overwrite_existing);
    } else {
        // A workbook without pictures: the job fails with its error box.
        std::ofstream(input, std::ios::binary) << "not a workbook";
    }
    set_paths(window, input, travik::path_to_utf8(output));
    QTimer::singleShot(800, &window, [&window, scene] {
        if (scene == "overwrite") {
            QTimer::singleShot(800, &window, [&window] {
                announce({&window, QApplication::activeModalWidget()});
            });
        } else {
            announce_when_a_box_shows(window);
        }
        window.start_processing();
    });
}

void stage_about(App& window) {
    QTimer::singleShot(800, &window, [&window] {
        QTimer::singleShot(800, &window, [&window] {
            announce({&window, QApplication::activeModalWidget()});
        });
        window.show_about();
    });
}

void stage_document(App& window) {
    QTimer::singleShot(800, &window, [&window] {
        QWidget* document = window.show_document(travik::DocumentKind::privacy);
        QTimer::singleShot(800, &window, [document] { announce({document}); });
    });
}

// A running job caught in a phase: "checking" before its count is known, "packing" after its
// last picture. The stand-in job holds there until the scene ends.
void stage_phase(App& window, const fs::path& work, const std::string& scene, const char* sample) {
    const fs::path input = work / "book.xlsx";
    fs::copy_file(sample, input, fs::copy_options::overwrite_existing);
    set_paths(window, input, travik::output_path_for(travik::path_to_utf8(input)));
    const bool packing = scene == "packing";
    window.run_job = [packing](const travik::JobArgs&, travik::JobQueue& queue,
                               const travik::JobPlaces&, const travik::JobOptions& options) {
        if (packing) {
            queue.put({"total", "", 0, 3});
            // In the window's language, as the job writes them; the last one in palette mode.
            const travik::ImageResult results[] = {
                {"resized", "image1.png", {2560, 1920}, {1600, 1200}, ""},
                {"skipped", "image2.jpeg", {800, 600}, {800, 600}, ""},
                {"resized", "image3.png", {640, 400}, {640, 400}, ""}};
            for (std::size_t i = 0; i < 3; ++i) {
                queue.put({"log", travik::log_line(results[i]), 0, 0});
                queue.put({"progress", "", i + 1, 3});
            }
        }
        while (options.cancel == nullptr || !options.cancel->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        queue.put({"error", "Interrupted", 0, 0});
    };
    QTimer::singleShot(300, &window, [&window] {
        window.start_processing();
        QTimer::singleShot(1200, &window, [&window] { announce({&window}); });
    });
}

// The sizing choice set to the shown size, with the resolutions' list open.
void stage_shown(App& window) {
    auto* sizing = window.findChild<QComboBox*>("sizing_combo");
    sizing->setCurrentIndex(travik::SIZING_SHOWN);
    window.sizing_changed();
    QTimer::singleShot(800, &window, [&window] {
        auto* ppi = window.findChild<QComboBox*>("ppi_combo");
        ppi->showPopup();
        QTimer::singleShot(800, &window, [&window, ppi] {
            announce({&window, ppi->view()->window()});
        });
    });
}

// At the least window size: the shown size with "Fit under" ticked beside it, its sizes open.
void stage_fit(App& window) {
    window.resize(820, 720);
    window.findChild<QComboBox*>("sizing_combo")->setCurrentIndex(travik::SIZING_SHOWN);
    window.sizing_changed();
    window.findChild<QCheckBox*>("fit_check")->setChecked(true);
    QTimer::singleShot(800, &window, [&window] {
        auto* sizes = window.findChild<QComboBox*>("fit_combo");
        sizes->showPopup();
        QTimer::singleShot(800, &window, [&window, sizes] {
            announce({&window, sizes->view()->window()});
        });
    });
}

// The window's boxes: Qt's own, except that the done scene answers them itself.
travik::Dialogs scene_dialogs(const std::string& scene) {
    travik::Dialogs dialogs = travik::qt_dialogs();
    if (scene == "done" || scene == "list_done") {
        // The finished window as it looks once the completion box has been closed.
        dialogs.show_info = [](QWidget*, const QString&, const QString&) {};
        dialogs.ask_yes_no = [](QWidget*, const QString&, const QString&) { return true; };
    }
    return dialogs;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    travik::init_image_library();
    if (argc < 3) {
        std::cerr << "usage: travik_screenshot_scene "
                     "main|done|about|document|overwrite|error|checking|packing|shown|fit|"
                     "list|list_running|list_done "
                     "zh_CN|zh_TW|en "
                     "[sample.xlsx]\n";
        return 2;
    }
    const std::string scene = argv[1];
    const auto language = travik::language_from_code(argv[2]);
    if (!language) {
        std::cerr << "unknown language " << argv[2] << "\n";
        return 2;
    }
    const bool needs_sample = scene == "done" || scene == "overwrite" || scene == "error" ||
                              scene == "checking" || scene == "packing" ||
                              scene.starts_with("list");
    const fs::path work = fs::temp_directory_path() / "travik-screenshots";
    // The failed job's log goes to the scratch folder, not the user's home.
    App window(scene_dialogs(scene),
               travik::AppPlaces{TRAVIK_SOURCE_RESOURCES,
                                 travik::JobPlaces{work / "logs", work / "temp"},
                                 {TRAVIK_BUILD_TRANSLATIONS}});
    fs::create_directories(work / "logs");
    fs::create_directories(work / "temp");
    auto* languages = window.findChild<QComboBox*>("language_combo");
    languages->setCurrentText(QString::fromUtf8(travik::language_label(*language).data()));
    window.language_changed();
    window.show();

    if (needs_sample && argc < 4) {
        std::cerr << "the " << scene << " scene needs a sample workbook\n";
        return 2;
    }
    if (scene == "done") {
        stage_done(window, work, *language, argv[3]);
    } else if (scene == "overwrite" || scene == "error") {
        stage_box(window, work, scene, argv[3]);
    } else if (scene == "checking" || scene == "packing") {
        stage_phase(window, work, scene, argv[3]);
    } else if (scene.starts_with("list")) {
        stage_list(window, work, *language, scene, argv[3]);
    } else if (scene == "about") {
        stage_about(window);
    } else if (scene == "shown") {
        stage_shown(window);
    } else if (scene == "fit") {
        stage_fit(window);
    } else if (scene == "document") {
        stage_document(window);
    } else {
        QTimer::singleShot(800, &window, [&window] { announce({&window}); });
    }
    const int code = QApplication::exec();
    std::error_code ec;
    fs::remove_all(work, ec);
    // A phase scene's stand-in job is still running.
    return travik::end_program(code);
}

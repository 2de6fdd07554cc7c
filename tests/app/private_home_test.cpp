// The window with Qt's real file dialogs, under a home and a configuration folder of its own:
// picking files and closing the window leaves nothing in either (nor, on Windows, in the
// registry). The program keeps no settings.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/app.h"
#include "app/dialogs.h"
#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik::testing {
namespace {

// Made before Qt starts, so that Qt takes these for the user's folders.
fs::path PRIVATE_HOME;
fs::path PRIVATE_CONFIG;

std::vector<std::string> everything_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        found.push_back(path_to_utf8(fs::relative(item.path(), root)));
    }
    return found;
}

// Picks path in the next file dialog to open, as a user typing it and pressing Open would.
void pick_in_next_dialog(const fs::path& path) {
    auto* watch = new QTimer();
    QObject::connect(watch, &QTimer::timeout, [watch, path] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            watch->stop();
            watch->deleteLater();
            dialog->setDirectory(QString::fromStdString(path_to_utf8(path.parent_path())));
            dialog->selectFile(QString::fromStdString(path_to_utf8(path.filename())));
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QPushButton* confirm = buttons->button(QDialogButtonBox::Open);
            if (confirm == nullptr) {
                confirm = buttons->button(QDialogButtonBox::Save);
            }
            confirm->click();
        }
    });
    watch->start(10);
}

TEST(PrivateHome, picking_files_and_closing_leaves_nothing_in_home_or_configuration) {
    ScratchDir work;
    write_workbook(work / "book.xlsx", {});
    {
        App window(qt_dialogs(),
                   AppPlaces{TRAVIK_SOURCE_RESOURCES, JobPlaces{work / "logs", work / "temp"}});
        window.show();
        pick_in_next_dialog(work / "book.xlsx");
        window.findChild<QPushButton*>("input_button")->click();
        ASSERT_EQ(window.findChild<QLineEdit*>("input_entry")->text(),
                  QString::fromStdString(path_to_utf8(work / "book.xlsx")));
        pick_in_next_dialog(work / "chosen.xlsx");
        window.findChild<QPushButton*>("output_button")->click();
        // The save dialog's text is taken as it comes, which on Windows has Qt's '/' separators.
        ASSERT_EQ(path_from_utf8(window.findChild<QLineEdit*>("output_entry")->text().toStdString()),
                  work / "chosen.xlsx");
        window.close();
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(everything_under(PRIVATE_CONFIG), std::vector<std::string>{});
    EXPECT_EQ(everything_under(PRIVATE_HOME), std::vector<std::string>{"config"});
}

}  // namespace
}  // namespace travik::testing

int main(int argc, char** argv) {
    using travik::testing::PRIVATE_CONFIG;
    using travik::testing::PRIVATE_HOME;
    const travik::testing::ScratchDir folders;
    PRIVATE_HOME = folders / "home";
    PRIVATE_CONFIG = PRIVATE_HOME / "config";
    travik::testing::fs::create_directories(PRIVATE_CONFIG);
    // The configuration folder inside the home, so one look at the home sees everything. Qt on
    // Windows takes the user's folders from the system and keeps its settings in the registry:
    // scripts/windows/test.sh compares HKCU\Software before and after this test there.
    qputenv("HOME", QByteArray::fromStdString(travik::path_to_utf8(PRIVATE_HOME)));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(travik::path_to_utf8(PRIVATE_CONFIG)));
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CACHE_HOME");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int code = 0;
    {
        QApplication application(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        travik::init_image_library();
        code = RUN_ALL_TESTS();
    }
    return code;
}

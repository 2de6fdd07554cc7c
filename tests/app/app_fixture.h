// A window over scratch folders with scripted dialogs, and helpers to find and drive its widgets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include "app/app.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/fixtures.h"

namespace travik::testing {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class AppTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    ScriptedDialogs script;
    std::unique_ptr<App> app;

    void SetUp() override {
        fs::create_directories(dir / "logs");
        fs::create_directories(dir / "temp");
        app = std::make_unique<App>(dialogs_for_app(),
                                    AppPlaces{resource_dir(),
                                              JobPlaces{dir / "logs", dir / "temp"},
                                              {TRAVIK_BUILD_TRANSLATIONS}});
    }

    // The scripted boxes and file dialogs unless a test wants Qt's real ones.
    virtual Dialogs dialogs_for_app() { return script.dialogs(); }

    void TearDown() override {
        app.reset();
        // No job may outlive the scratch folders it writes into.
        wait_for([] { return running_workers() == 0; });
    }

    // Where the window reads its documents; the shipped ones unless a test says otherwise.
    virtual fs::path resource_dir() const { return TRAVIK_SOURCE_RESOURCES; }

    template <typename W>
    W* find(const char* name) const {
        W* widget = app->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QLineEdit* entry(const char* name) const { return find<QLineEdit>(name); }
    QLabel* label(const char* name) const { return find<QLabel>(name); }
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    QComboBox* combo(const char* name) const { return find<QComboBox>(name); }

    // Picks an item as a user would, so the chooser's handler runs.
    void choose(const char* combo_name, const QString& text) const {
        QComboBox* box = combo(combo_name);
        const int index = box->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
        Q_EMIT box->textActivated(text);
    }

    // Runs act, which opens a modal window of type W (a box or a file dialog); once it is open,
    // handle gets it and must close it. False when none opened within ten seconds.
    template <typename W>
    static bool with_next_modal(const std::function<void()>& act,
                                const std::function<void(W*)>& handle) {
        bool handled = false;
        int ticks = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (W* window = qobject_cast<W*>(QApplication::activeModalWidget())) {
                watch.stop();
                handled = true;
                handle(window);
            } else if (++ticks > 1000 && QApplication::activeModalWidget() != nullptr) {
                watch.stop();
                QApplication::activeModalWidget()->close();
            }
        });
        watch.start(10);
        act();
        watch.stop();
        return handled;
    }

    // Lets the event loop and the poll timer run until done() holds or a minute has passed.
    template <typename Done>
    static bool wait_for(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

}  // namespace travik::testing

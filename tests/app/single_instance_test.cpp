// One window for the files of one request: the first start serves, later starts hand their
// paths to it, and a start whose window went away shows the paths itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include "app/single_instance.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test its own scratch folder, so the SingleInstance objects of one test meet only each
// other.
class SingleInstanceTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    QString folder() const { return QString::fromStdString(path_to_utf8(dir / "hand-over")); }

    // Runs the event loop until done() holds or ten seconds have passed.
    template <typename Done>
    static bool spin_until(Done done) {
        // A steady clock keeps the limit at ten seconds even if the system time is changed
        // meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(5ms);
        }
        // Asked once more after the loop, so a condition met during the last sleep still counts.
        // done() must therefore bear repeated calls.
        return done();
    }

    // Bare file names, without the folder. A folder that doesn't exist also gives an empty list.
    QStringList files_left() const {
        return QDir(folder()).entryList({QStringLiteral("*.paths")}, QDir::Files);
    }
};

TEST(paths_from_arguments, are_every_argument_after_the_program) {
    EXPECT_EQ(paths_from_arguments({"travik.exe"}), QStringList());
    EXPECT_EQ(paths_from_arguments({"travik.exe", "C:\\a b\\Book.xlsx", "D:\\Folder"}),
              QStringList({"C:\\a b\\Book.xlsx", "D:\\Folder"}));
}

// The first instance is held by pointer so that it can end in mid-test. The second is the same
// object throughout: being refused once doesn't keep it from serving later.
TEST_F(SingleInstanceTest, only_the_first_start_serves_until_it_ends) {
    auto first = std::make_unique<SingleInstance>(folder());
    SingleInstance second(folder());
    EXPECT_TRUE(first->try_serve());
    EXPECT_FALSE(second.try_serve());
    first.reset();
    EXPECT_TRUE(second.try_serve());
}

TEST_F(SingleInstanceTest, later_starts_hand_their_paths_to_the_first_in_order) {
    SingleInstance window(folder());
    ASSERT_TRUE(window.try_serve());
    std::vector<QStringList> received;
    window.listen([&](const QStringList& paths) { received.push_back(paths); });

    // Three starts, as Explorer makes for three chosen files, one after the other.
    const QStringList files[] = {{"C:\\w\\a.xlsx"}, {"C:\\w\\b.xlsm"}, {"C:\\w\\c.xltx"}};
    for (const QStringList& file : files) {
        // hand_over waits for the window, whose events run on this thread, so the later start
        // needs a thread of its own. Called here, it would block the loop that has to take the
        // paths.
        auto start = std::async(std::launch::async, [&] {
            SingleInstance later(folder());
            return !later.try_serve() && later.hand_over(file, 5s);
        });
        // Polls with a zero wait so events keep running. Each start finishes before the next
        // begins, which fixes the order checked below.
        ASSERT_TRUE(spin_until([&] { return start.wait_for(0s) == std::future_status::ready; }));
        EXPECT_TRUE(start.get());
    }
    // One callback for each hand-over: three lists of one path, not one list of three.
    ASSERT_EQ(received.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i], files[i]);
    }
    EXPECT_TRUE(files_left().isEmpty());
}

TEST_F(SingleInstanceTest, a_start_whose_window_goes_away_takes_its_paths_back_and_serves) {
    auto window = std::make_unique<SingleInstance>(folder());
    ASSERT_TRUE(window->try_serve());
    // The window never looks at its folder and then ends.
    SingleInstance later(folder());
    auto handed = std::async(std::launch::async,
                             [&] { return later.hand_over({"C:\\w\\a.xlsx"}, 10s); });
    // Gives the other thread time to begin its hand-over while the window still serves. The window
    // then ends well inside the ten seconds hand_over may wait.
    std::this_thread::sleep_for(200ms);
    window.reset();
    // False tells the start that nobody took its paths. get() also waits for the other thread to
    // finish with later before this thread uses it again.
    EXPECT_FALSE(handed.get());
    EXPECT_TRUE(later.try_serve());
    EXPECT_TRUE(files_left().isEmpty());
}

TEST_F(SingleInstanceTest, hand_overs_left_by_a_window_that_went_away_are_dropped_later) {
    {
        SingleInstance window(folder());
        ASSERT_TRUE(window.try_serve());
        SingleInstance later(folder());
        // A busy window: the start gives up waiting and leaves its paths.
        EXPECT_TRUE(later.hand_over({"C:\\w\\old.xlsx"}, 50ms));
    }
    ASSERT_EQ(files_left().size(), 1);
    QFile old(folder() + u'/' + files_left().front());
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    // Sets the file's time back a minute instead of waiting, so the next window finds an old
    // hand-over. Qt can set the time only while the file is open.
    ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                QFileDevice::FileModificationTime));
    old.close();
    SingleInstance next(folder());
    ASSERT_TRUE(next.try_serve());
    std::vector<QStringList> received;
    next.listen([&](const QStringList& paths) { received.push_back(paths); });
    // Called directly, so the test needs no event loop. The empty received shows that the old
    // paths were dropped rather than delivered.
    next.take_hand_overs();
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(files_left().isEmpty());
}

TEST_F(SingleInstanceTest, a_start_without_paths_opens_its_own_window) {
    SingleInstance window(folder());
    ASSERT_TRUE(window.try_serve());
    SingleInstance plain(folder());
    // False even though a window is serving: with nothing to hand over, the start goes on by
    // itself and leaves no file behind.
    EXPECT_FALSE(hand_over_to_open_window(plain, {}));
    EXPECT_TRUE(files_left().isEmpty());
}

}  // namespace
}  // namespace travik::testing

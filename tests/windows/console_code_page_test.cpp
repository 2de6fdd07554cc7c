// Windows only: travik-cli's console output is UTF-8 while it runs and the console's own code
// page again afterwards, also when it is put back twice (at an interrupt and at the exit).
#include <windows.h>

#include <gtest/gtest.h>

#include "cli/console.h"

namespace travik::cli {
namespace {

class ConsoleCodePage : public ::testing::Test {
  protected:
    void SetUp() override {
        // ctest starts the tests without a console; this one needs one to change.
        if (GetConsoleWindow() == nullptr && !AllocConsole()) {
            GTEST_SKIP() << "no console can be made here";
        }
        original_ = GetConsoleOutputCP();
        ASSERT_TRUE(SetConsoleOutputCP(CHINESE_CODE_PAGE));
    }
    void TearDown() override {
        if (original_ != 0) {
            SetConsoleOutputCP(original_);
        }
    }

    // Simplified Chinese Windows' console code page.
    static constexpr UINT CHINESE_CODE_PAGE = 936;
    UINT original_ = 0;
};

TEST_F(ConsoleCodePage, utf8_while_running_and_the_console_own_page_after) {
    {
        const Utf8ConsoleOutput utf8;
        EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    }
    EXPECT_EQ(GetConsoleOutputCP(), CHINESE_CODE_PAGE);
}

TEST_F(ConsoleCodePage, put_back_at_an_interrupt_and_again_at_the_exit) {
    {
        const Utf8ConsoleOutput utf8;
        restore_console_output();
        EXPECT_EQ(GetConsoleOutputCP(), CHINESE_CODE_PAGE);
        // Put back once only: the call at the exit changes nothing more.
        SetConsoleOutputCP(CP_UTF8);
    }
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
}

TEST_F(ConsoleCodePage, a_console_already_in_utf8_stays_so) {
    ASSERT_TRUE(SetConsoleOutputCP(CP_UTF8));
    {
        const Utf8ConsoleOutput utf8;
    }
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
}

}  // namespace
}  // namespace travik::cli

// Windows only: replacing a file that another program holds open (hold_file keeps it the way
// Excel keeps an open workbook), and the moves that keep what Windows keeps about a file.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shrink/platform.h"
#include "shrink/replace.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// hold_file, started on path for some milliseconds; waits until it holds the file.
class Holder {
  public:
    Holder(const fs::path& path, int milliseconds) {
        std::wstring exe = path_from_utf8(TRAVIK_HOLD_FILE).wstring();
        if (!exe.empty() && exe[0] == L'/') {
            exe = L"Z:" + exe;  // a path of the build machine, seen through Wine's drive Z:
        }
        for (wchar_t& c : exe) {
            c = c == L'/' ? L'\\' : c;
        }
        std::wstring command = L"\"" + exe + L"\" \"" + path.wstring() + L"\" " +
                               std::to_wstring(milliseconds);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &process_)) {
            ADD_FAILURE() << "cannot start hold_file: error " << GetLastError();
            return;
        }
        fs::path marker = path;
        marker += ".held";
        for (int i = 0; i < 200 && !fs::exists(marker); ++i) {
            Sleep(25);
        }
        EXPECT_TRUE(fs::exists(marker)) << "hold_file never held the file";
    }
    ~Holder() {
        if (process_.hProcess != nullptr) {
            TerminateProcess(process_.hProcess, 0);
            WaitForSingleObject(process_.hProcess, 10000);
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

  private:
    PROCESS_INFORMATION process_{};
};

// Held past the wait: the target stays as it was and the finished file is still there for the
// caller to remove. Let go within the wait (a scanner's moment): replaced.
TEST(replace_held, a_held_target_is_waited_for_and_never_replaced_while_held) {
    struct Case {
        const char* name;
        int held_ms;
        int wait_ms;
        bool replaced;
    };
    const Case cases[] = {{"held past the wait", 20000, 600, false},
                          {"let go within the wait", 700, 10000, true}};
    for (const Case& c : cases) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (in_place ? ", in place (ReplaceFileW)" : ", output (MoveFileExW)"));
            ScratchDir dir;
            write_bytes(dir / "out.xlsx", "the open workbook");
            write_bytes(dir / "out.xlsx.tmp", "shrunk");
            const Holder holder(dir / "out.xlsx", c.held_ms);
            ReplaceOptions options;
            options.keep_target_attributes = in_place;
            options.wait_while_held = std::chrono::milliseconds(c.wait_ms);
            const auto started = std::chrono::steady_clock::now();
            try {
                replace_file(dir / "out.xlsx.tmp", dir / "out.xlsx", options);
                EXPECT_TRUE(c.replaced) << "replaced a file that another program holds";
            } catch (const FileError& error) {
                EXPECT_FALSE(c.replaced) << error.what();
                EXPECT_TRUE(is_file_held(error.code())) << error.what();
                EXPECT_GE(std::chrono::steady_clock::now() - started,
                          std::chrono::milliseconds(c.wait_ms));
            }
            EXPECT_EQ(read_bytes(dir / "out.xlsx"), c.replaced ? "shrunk" : "the open workbook");
            EXPECT_EQ(fs::exists(dir / "out.xlsx.tmp"), !c.replaced);
            EXPECT_FALSE(fs::exists(dir / "out.xlsx.tmp.old"));
        }
    }
}

// A short name (VERYLO~1.PNG) names the same file as its long one: creating either new fails.
TEST(replace_held, a_new_file_never_opens_a_file_its_short_name_matches) {
    ScratchDir dir;
    write_bytes(dir / "verylongpicturename.png", "the first picture");
    wchar_t short_name[MAX_PATH] = {};
    const std::wstring long_name = (dir / "verylongpicturename.png").wstring();
    const DWORD length = GetShortPathNameW(long_name.c_str(), short_name, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || long_name == short_name) {
        GTEST_SKIP() << "this file system makes no short names";
    }
    EXPECT_THROW(NewFile(fs::path(short_name)), FileError);
    EXPECT_EQ(read_bytes(dir / "verylongpicturename.png"), "the first picture");
}

// Wine's ReplaceFileW is a rename that keeps none of what Windows keeps.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What ReplaceFileW is there for: the workbook's creation time stays with it.
TEST(replace_held, in_place_keeps_the_creation_time) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine's ReplaceFileW keeps no creation time; this runs on Windows only";
    }
    ScratchDir dir;
    write_bytes(dir / "in.xlsx", "original");
    Sleep(50);
    write_bytes(dir / "in.xlsx.tmp", "shrunk");
    auto created = [](const fs::path& path) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
        return (static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) |
               data.ftCreationTime.dwLowDateTime;
    };
    const std::uint64_t before = created(dir / "in.xlsx");
    if (before == created(dir / "in.xlsx.tmp")) {
        GTEST_SKIP() << "this file system keeps no creation times apart";
    }
    ReplaceOptions options;
    options.keep_target_attributes = true;
    options.expected = file_stamp(dir / "in.xlsx");
    replace_file(dir / "in.xlsx.tmp", dir / "in.xlsx", options);
    EXPECT_EQ(read_bytes(dir / "in.xlsx"), "shrunk");
    EXPECT_EQ(created(dir / "in.xlsx"), before);
}

}  // namespace
}  // namespace travik

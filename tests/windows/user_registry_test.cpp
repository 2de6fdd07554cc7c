// Windows only: while UserRegistryHidden lives, nothing below HKEY_CURRENT_USER can be read or
// written, nor does a write land anywhere else; afterwards the user's registry is back.
#include <windows.h>

#include <gtest/gtest.h>

#include "shrink/platform.h"

namespace travik {
namespace {

// What Qt's settings do for a key: open it for writing, and create it when it is missing.
LONG create_key(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    const LONG result = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    return result;
}

bool key_exists(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

constexpr const wchar_t* PROBE = L"Software\\TravikRegistryProbe\\FileDialog";

TEST(UserRegistryHidden, nothing_below_the_user_key_is_read_or_written_while_it_lives) {
    ASSERT_TRUE(key_exists(HKEY_CURRENT_USER, L"Software"));
    {
        const UserRegistryHidden hidden;
        ASSERT_TRUE(hidden.hidden());
        EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, L"Software"));
        EXPECT_NE(create_key(HKEY_CURRENT_USER, PROBE), ERROR_SUCCESS);
    }
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, L"Software"));
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, L"Software\\TravikRegistryProbe"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, L"HARDWARE\\Software"));
}

}  // namespace
}  // namespace travik

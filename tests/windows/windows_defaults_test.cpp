// Windows only: where the job puts its failure log and its temporary folder when nothing is
// given, and what the log looks like there.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shrink/job/job.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {
namespace {

using testing::ScratchDir;

// Sets an environment variable of the process for one scope (GetTempPathW and the profile
// lookup read the process's own block) and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const wchar_t* name, const fs::path& value) : name_(name) {
        wchar_t old[32768];
        const DWORD size = GetEnvironmentVariableW(name, old, 32768);
        if (size > 0 && size < 32768) {
            old_ = std::wstring(old, size);
        }
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

TEST(WindowsDefaults, log_in_the_profile_folder_with_crlf_and_temp_from_the_system) {
    const ScratchDir scratch;
    const fs::path profile = scratch / "用户 profile";
    const fs::path tmp = scratch / "临时 temp";
    fs::create_directories(profile);
    fs::create_directories(tmp);
    const ScopedEnv profile_env(L"USERPROFILE", profile);
    const ScopedEnv tmp_env(L"TMP", tmp);
    const ScopedEnv temp_env(L"TEMP", tmp);
    const Language saved = current_language();
    set_current_language(Language::en);

    const fs::path input = scratch / "工作簿.xlsx";
    testing::write_workbook(input, {});
    JobQueue queue;
    process_excel({input, scratch / "out.xlsx", 800, 600}, queue);
    set_current_language(saved);
    const std::optional<JobMessage> m = queue.try_take();
    ASSERT_TRUE(m.has_value());
    const std::string prefix =
        "xl/media not found\n\nLog: " + path_to_utf8(profile / "TravikLogs") + "\\";
    ASSERT_EQ(m->text.substr(0, prefix.size()), prefix) << m->text;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary folder is removed after the job";

    // The message ends with the log's path.
    const fs::path log = profile / "TravikLogs" / path_from_utf8(m->text.substr(prefix.size()));
    const std::string text = testing::read_bytes(log);
    EXPECT_NE(text.find("\r\nSystem: Windows "), std::string::npos) << text;
    // Every line ends in CR LF, none in a bare LF.
    for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i << " in\n" << text;
    }
}

// The job's temporary folder holds the workbook's contents: the user's alone, whatever the
// folder above it lets others do.
TEST(WindowsDefaults, private_folder_has_only_the_users_entry) {
    const ScratchDir scratch;
    const fs::path folder = scratch / "私有";
    fs::create_directory(folder);
    if (!make_private_folder(folder)) {
        GTEST_SKIP() << "no access lists on this file system";
    }
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &acl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    ASSERT_NE(acl, nullptr);
    // Wine keeps access lists only in extended attributes, which not every file system under
    // it has; it then reports success and keeps nothing. Windows itself must keep them.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (wine && (control & SE_DACL_PROTECTED) == 0) {
        LocalFree(descriptor);
        GTEST_SKIP() << "Wine kept no access list here";
    }
    EXPECT_EQ(acl->AceCount, 1);
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    LocalFree(descriptor);
}

}  // namespace
}  // namespace travik

#include "shrink/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace travik {

fs::path path_from_utf8(std::string_view text) {
    // char8_t keeps the bytes UTF-8 on Windows, where a char path would use the ANSI code page.
    std::u8string u8(text.begin(), text.end());
    return fs::path(u8);
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path_to_utf8(path.extension());
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

namespace {

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

constexpr char NATIVE_SEPARATOR =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

}  // namespace

std::string normalise_path_text(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::string prefix;
    std::size_t pos = 0;
#ifdef _WIN32
    // Keep a drive ("C:") or the double separator of a UNC share ("\\server\share").
    if (text.size() >= 2 && text[1] == ':') {
        prefix = {text[0], ':'};  // not assign(substr): GCC 12 warns falsely on that
        pos = 2;
    } else if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        prefix = "\\\\";
        pos = 2;
        while (pos < text.size() && is_separator(text[pos])) {
            ++pos;
        }
    }
#endif
    const bool absolute = pos < text.size() && is_separator(text[pos]);
    std::string out = prefix;
    if (absolute) {
        out.push_back(NATIVE_SEPARATOR);
    }
    bool first = true;
    while (pos < text.size()) {
        while (pos < text.size() && is_separator(text[pos])) {
            ++pos;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        const std::string_view segment = text.substr(pos, end - pos);
        pos = end;
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (!first) {
            out.push_back(NATIVE_SEPARATOR);
        }
        out.append(segment);
        first = false;
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

bool same_path_names(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
}

std::string path_name_key(const fs::path& resolved) {
#ifdef _WIN32
    // The invariant upper case, the table that CompareStringOrdinal ignores case by.
    const std::wstring& name = resolved.native();
    if (name.empty()) {
        return {};
    }
    std::wstring upper(name.size(), L'\0');
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(),
                                     static_cast<int>(name.size()), upper.data(),
                                     static_cast<int>(upper.size()), nullptr, nullptr, 0);
    upper.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return path_to_utf8(fs::path(length > 0 ? upper : name));
#else
    return resolved.native();
#endif
}

fs::path resolve_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    // weakly_canonical resolves links in the part that exists and folds the rest lexically.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) {
        return absolute.lexically_normal();
    }
    return resolved;
}

std::string_view line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

fs::path home_folder() {
#ifdef _WIN32
    // GetEnvironmentVariableW, not _wgetenv: the CRT's copy of the environment is deprecated
    // under MSVC and may lag behind the process's own.
    std::wstring profile(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetEnvironmentVariableW(L"USERPROFILE", profile.data(),
                                                   static_cast<DWORD>(profile.size()));
        if (size == 0) {
            break;
        }
        if (size < profile.size()) {
            profile.resize(size);
            return fs::path(profile);
        }
        profile.resize(size);  // too small: size is what it needs, with the terminator
    }
    return fs::path(L"C:\\");
#else
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return fs::path("/");
#endif
}

bool make_private_folder(const fs::path& folder) {
#ifdef _WIN32
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool have_user =
        size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!have_user) {
        return false;
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(user->User.Sid);
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) {
        return false;
    }
    // Protected: the parent's entries are not inherited. Best effort: a file system without
    // access lists (FAT on a USB stick) has nothing to set, and the job goes on.
    std::wstring name = folder.native();
    const DWORD result =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    return result == ERROR_SUCCESS;
#else
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return true;
#endif
}

bool create_private_folder(const fs::path& folder, std::error_code& ec) {
    ec.clear();
#ifdef _WIN32
    if (!fs::create_directory(folder, ec)) {
        return false;
    }
    make_private_folder(folder);  // false only where there is nothing to set
    return true;
#else
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
    }
    return false;
#endif
}

fs::path temp_folder() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);  // TMPDIR on POSIX, GetTempPath on Windows
    if (ec || folder.empty()) {
        return fs::path("/tmp");
    }
    return folder;
}

std::string os_description() {
#ifdef _WIN32
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    // GetVersionEx lies without a manifest; RtlGetVersion reports the real release.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        // Through a pointer to a function without parameters, the one cast that warns of nothing.
        auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (fn != nullptr) {
            fn(&info);
        }
    }
    return "Windows " + std::to_string(info.dwMajorVersion) + "." +
           std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber);
#else
    utsname name{};
    if (uname(&name) != 0) {
        return "unknown";
    }
    return std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
#endif
}

std::string system_message(int error_code) {
    // errno values belong to the generic category; the system category is Win32's on Windows.
    return std::generic_category().message(error_code);
}

void ensure_standard_streams_open() {
#ifdef _WIN32
    // A program started without a console or with a handle closed has no valid descriptor
    // there; the C runtime then writes nowhere, but a later _open could take the number.
    const struct {
        std::FILE* stream;
        const char* mode;
    } streams[] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
    for (const auto& s : streams) {
        const int fd = _fileno(s.stream);
        if (fd < 0 || _get_osfhandle(fd) == -1) {
            std::FILE* reopened = nullptr;
#ifdef _MSC_VER
            freopen_s(&reopened, "NUL", s.mode, s.stream);
#else
            reopened = std::freopen("NUL", s.mode, s.stream);
#endif
            (void)reopened;
        }
    }
#else
    // open() returns the lowest free number, so going from 0 to 2 fills exactly the closed ones.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            // Only when an earlier number was closed too and is now taken; keep the order.
            dup2(opened, fd);
            close(opened);
        }
    }
#endif
}

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

std::FILE* open_file_for_reading(const fs::path& path) {
#ifdef _WIN32
    // Shared for reading and writing, as libzip opens an archive by name there.
    return _wfopen(path.c_str(), L"rbN");
#else
    return std::fopen(path.c_str(), "rbe");
#endif
}

std::size_t longest_file_name(const fs::path& folder) {
#ifdef _WIN32
    (void)folder;
    return 255;  // NTFS, exFAT and FAT32 with long names: 255 UTF-16 units
#else
    errno = 0;
    const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 0;
#endif
}

std::size_t longest_path(const fs::path& folder) {
#ifdef _WIN32
    (void)folder;
    // Long paths need both the program's manifest (ours declares it) and the system's opt-in
    // (LongPathsEnabled); ntdll answers for both, from Windows 10 1607 on. Then the limit is
    // that of a UNICODE_STRING; without, MAX_PATH, which counts the terminating null.
    using LongPathsFn = BOOLEAN(NTAPI*)();
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        const auto enabled = reinterpret_cast<LongPathsFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlAreLongPathsEnabled")));
        if (enabled != nullptr && enabled()) {
            return 32767 - 1;
        }
    }
    return MAX_PATH - 1;
#else
    errno = 0;
    const long limit = pathconf(folder.c_str(), _PC_PATH_MAX);
    // PATH_MAX counts the terminating null.
    return limit > 1 ? static_cast<std::size_t>(limit - 1) : 0;
#endif
}

bool folder_is_writable(const fs::path& folder) {
#ifdef _WIN32
    // The read-only attribute is all _waccess sees; ACLs show up when the job writes.
    return _waccess(folder.c_str(), 2) == 0;
#else
    // access() answers for the real user; a set-user-ID program is not expected here.
    return access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

#ifdef _WIN32
UserRegistryHidden::UserRegistryHidden() {
    // HARDWARE exists on every system and holds no Software branch; it is volatile, so even a
    // handle that may write could not add the lasting keys a library creates there.
    HKEY empty = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE", 0, KEY_READ, &empty) != ERROR_SUCCESS) {
        return;
    }
    // The override keeps a copy of the handle, with the same read-only access.
    hidden_ = RegOverridePredefKey(HKEY_CURRENT_USER, empty) == ERROR_SUCCESS;
    RegCloseKey(empty);
}

UserRegistryHidden::~UserRegistryHidden() {
    if (hidden_) {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    }
}
#else
UserRegistryHidden::UserRegistryHidden() = default;

UserRegistryHidden::~UserRegistryHidden() = default;
#endif

void end_process_now(int exit_code) {
    std::fflush(nullptr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_code));
#endif
    std::_Exit(exit_code);
}

}  // namespace travik

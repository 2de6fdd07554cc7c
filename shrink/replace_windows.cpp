// replace.h on Windows: CREATE_NEW files, write-through moves, ReplaceFileW, and waiting for a
// file that another program holds open (Excel keeps an open workbook so; scanners briefly).
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "shrink/platform.h"
#include "shrink/replace.h"

namespace travik {

namespace {

[[noreturn]] void fail(DWORD code, const fs::path& path) {
    throw FileError(error_from_windows(code), path);
}

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// The file or folder itself (a link is not followed), sharing everything with others.
HANDLE open_unfollowed(const fs::path& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether some other handle keeps others from deleting or renaming the file: a request for
// DELETE that shares everything fails only then.
bool held_by_another(const fs::path& path) {
    const Handle probe(open_unfollowed(path, DELETE));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Renaming over a file held open fails with "access denied" as often as with a sharing
// violation; the probe tells which it was.
std::error_code replace_failure(DWORD code, const fs::path& finished, const fs::path& target) {
    if (code == ERROR_ACCESS_DENIED || code == ERROR_UNABLE_TO_REMOVE_REPLACED) {
        if (held_by_another(target) || held_by_another(finished)) {
            return file_held_error();
        }
        return error_from_windows(ERROR_ACCESS_DENIED);
    }
    return error_from_windows(code);
}

fs::path aside_name(const fs::path& finished) {
    fs::path out = finished;
    out += L".old";
    return out;
}

// ReplaceFileW keeps the target's access list, creation time and streams on the new file. The
// original goes aside first, so that no failure half-way can leave the target's name empty.
DWORD replace_keeping(const fs::path& finished, const fs::path& target) {
    const fs::path aside = aside_name(finished);
    if (ReplaceFileW(target.c_str(), finished.c_str(), aside.c_str(),
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                     nullptr)) {
        DeleteFileW(aside.c_str());
        return ERROR_SUCCESS;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The original was moved aside but the new file could not follow: move it back.
        MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    }
    return code;
}

DWORD move_over(const fs::path& finished, const fs::path& target) {
    if (MoveFileExW(finished.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

std::error_code flush_file(const fs::path& path) {
    const Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid() || !FlushFileBuffers(file.get())) {
        return error_from_windows(GetLastError());
    }
    return {};
}

// Runs step again while its file is held (a virus scanner looks at new files a moment), until
// the deadline; then, or on any other failure, fails with its reason.
template <class Step>
void while_held(const fs::path& subject, std::chrono::steady_clock::time_point deadline,
                Step step) {
    for (;;) {
        const std::error_code ec = step();
        if (!ec) {
            return;
        }
        if (!is_file_held(ec) || std::chrono::steady_clock::now() >= deadline) {
            throw FileError(ec, subject);
        }
        Sleep(100);
    }
}

}  // namespace

NewFile::NewFile(const fs::path& path, unsigned mode) : path_(path) {
    (void)mode;
    // CREATE_NEW fails on any existing name, also one that only a short name (VERYLO~1.PNG) or
    // a link matches.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail(GetLastError(), path);
    }
    handle_ = handle;
}

NewFile::~NewFile() {
    discard();
}

void NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr)) {
            fail(GetLastError(), path_);
        }
        bytes.remove_prefix(written);
    }
}

void NewFile::finish(bool flush) {
    const HANDLE handle = static_cast<HANDLE>(handle_);
    if (flush && !FlushFileBuffers(handle)) {
        fail(GetLastError(), path_);
    }
    handle_ = nullptr;
    if (!CloseHandle(handle)) {
        const DWORD code = GetLastError();
        DeleteFileW(path_.c_str());
        fail(code, path_);
    }
}

void NewFile::discard() noexcept {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
        DeleteFileW(path_.c_str());
    }
}

void remove_leftover(const fs::path& path) {
    // DeleteFileW removes a link itself, never its target.
    if (!DeleteFileW(path.c_str())) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            fail(code, path);
        }
    }
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        fail(GetLastError(), to);
    }
}

FileStamp file_stamp(const fs::path& path) {
    const Handle file(open_unfollowed(path, FILE_READ_ATTRIBUTES));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
        fail(GetLastError(), path);
    }
    auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    return {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
            join(info.nFileSizeHigh, info.nFileSizeLow),
            static_cast<std::int64_t>(
                join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime))};
}

void replace_file(const fs::path& finished, const fs::path& target,
                  const ReplaceOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.wait_while_held;
    while_held(finished, deadline, [&] { return flush_file(finished); });
    if (options.before_check) {
        options.before_check();
    }
    if (options.expected) {
        require_unchanged(target, *options.expected);
    }
    if (options.keep_target_attributes) {
        remove_leftover(aside_name(finished));
    }
    while_held(target, deadline, [&] {
        const DWORD code = options.keep_target_attributes ? replace_keeping(finished, target)
                                                          : move_over(finished, target);
        return code == ERROR_SUCCESS ? std::error_code{}
                                     : replace_failure(code, finished, target);
    });
}

void keep_attributes_of(const fs::path& from, const fs::path& to) {
    copy_download_mark(from, to);
}

void limit_permissions_to(const fs::path& from, const fs::path& to) {
    // New files take the folder's inherited access list; there are no mode bits to narrow.
    (void)from;
    (void)to;
}

}  // namespace travik
#endif

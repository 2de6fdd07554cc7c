#include "shrink/archive/common.h"

#include <algorithm>
#include <cerrno>

#include "shrink/errors.h"
#include "shrink/platform.h"

namespace travik {

std::string zip_file_name(const fs::path& path) {
    return path_to_utf8(path);
}

std::string libzip_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string libzip_message(zip_error_t* error) {
    return zip_error_strerror(error);
}

std::string errno_message(int code) {
    return std::generic_category().message(code == 0 ? EIO : code);
}

[[noreturn]] void fail_with_path(const std::string& reason, const fs::path& path) {
    throw ArchiveError(reason + ": " + path_to_utf8(path));
}

[[noreturn]] void fail_with_code(const std::error_code& ec, const fs::path& path) {
    fail_with_path(ec.message(), path);
}

std::string member_name(zip_t* archive, zip_uint64_t index) {
    const char* name = zip_get_name(archive, index, 0);
    if (name == nullptr) {
        throw ArchiveError(zip_strerror(archive));
    }
    return name;
}

StoredName stored_member_name(zip_t* archive, zip_uint64_t index) {
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const char* strict = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    if (raw == nullptr || strict == nullptr) {
        throw ArchiveError(zip_strerror(archive));
    }
    // Read strictly, a name is only converted when it is neither marked UTF-8 nor plain ASCII.
    StoredName name{raw, false};
    name.utf8 = name.bytes == strict;
    return name;
}

zip_uint64_t member_count(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    return count < 0 ? 0 : static_cast<zip_uint64_t>(count);
}

std::optional<zip_uint64_t> declared_size(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return std::nullopt;
    }
    return st.size;
}

// An open member whose bytes are read in chunks, never beyond one byte past the declared size:
// that byte is enough to tell that the data runs long, and keeps a forged size from feeding

std::string slash_name(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

}  // namespace travik

// Reading one member's data in chunks, checked as it goes: for the archive's own sources only.
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "shrink/archive/common.h"
#include "shrink/archive/read.h"

namespace travik {

// One member's data, read chunk by chunk. The CRC-32 is checked at the end, and the data may run
// neither longer nor shorter than the member declares, so a lying header cannot feed
// an endless stream to the caller.
class MemberReader {
  public:
    MemberReader(zip_t* archive, zip_uint64_t index) : declared_(declared_size(archive, index)) {
        file_ = zip_fopen_index(archive, index, 0);
        if (file_ == nullptr) {
            error_ = zip_strerror(archive);
        }
    }
    ~MemberReader() {
        if (file_ != nullptr) {
            zip_fclose(file_);
        }
    }
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // The next chunk of data (empty at the end); nothing when the data fails, with error() set.
    std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
        if (file_ == nullptr) {
            return std::nullopt;
        }
        zip_uint64_t want = capacity;
        if (declared_) {
            want = std::min<zip_uint64_t>(want, *declared_ - std::min(*declared_, total_) + 1);
        }
        const zip_int64_t got = zip_fread(file_, buffer, want);
        if (got < 0) {
            // Copied now: the text belongs to the file handle that zip_fclose frees.
            error_ = zip_file_strerror(file_);
            return std::nullopt;
        }
        total_ += static_cast<zip_uint64_t>(got);
        if (declared_ && total_ > *declared_) {
            error_ = libzip_message(ZIP_ER_INCONS);
            return std::nullopt;
        }
        if (got == 0) {
            return finish() ? std::optional<std::size_t>(0) : std::nullopt;
        }
        return static_cast<std::size_t>(got);
    }

    const std::string& error() const { return error_; }

  private:
    // The CRC is only checked once the end is reached; zip_fclose reports what the last read
    // did not.
    bool finish() {
        const int code = zip_fclose(file_);
        file_ = nullptr;
        if (code != 0) {
            error_ = libzip_message(code);
            return false;
        }
        if (declared_ && total_ != *declared_) {
            error_ = libzip_message(ZIP_ER_INCONS);
            return false;
        }
        return true;
    }

    std::optional<zip_uint64_t> declared_;
    zip_file_t* file_ = nullptr;
    zip_uint64_t total_ = 0;
    std::string error_;
};

// The first member whose data overlap another member's (a ZIP bomb), found from the layout alone.
std::optional<MemberFailure> overlapping_member(const ZipReader& archive);

// The member's data read through to the end with buffer; the failure when they fail.
std::optional<MemberFailure> member_data_failure(zip_t* archive, zip_uint64_t index,
                                                 std::vector<char>& buffer);

// From member first on, in central-directory order: the first member whose data fails to read
// back in full.
std::optional<MemberFailure> first_damaged_member(zip_t* archive, zip_uint64_t first);

}  // namespace travik

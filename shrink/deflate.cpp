/*
 * Deflates a whole file in memory and tells later whether the result still fits the file.
 * deflate_file notes the modification time before it reads the bytes, so a change during the
 * reading shows up as a newer time. still_current compares that time and the size with the file as
 * it is now.
 */
#include "shrink/deflate.h"

#include <libdeflate.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <new>
#include <system_error>

#include "shrink/errors.h"
#include "shrink/platform.h"

namespace travik {

namespace {

// A stream can fail without setting errno; code 0 is then reported as EIO, not as success.
[[noreturn]] void fail_reading(int code, const fs::path& file) {
    throw ArchiveError(std::generic_category().message(code == 0 ? EIO : code) + ": " +
                       path_to_utf8(file));
}

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

}  // namespace

DeflatedMember deflate_file(const fs::path& file) {
    DeflatedMember out;
    std::error_code ec;
    out.written = fs::last_write_time(file, ec);
    if (ec) {
        throw ArchiveError(ec.message() + ": " + path_to_utf8(file));
    }
    std::string bytes;
    {
        // Cleared so that an errno left by an earlier call is not reported for this file.
        errno = 0;
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            fail_reading(errno, file);
        }
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec) {
            throw ArchiveError(ec.message() + ": " + path_to_utf8(file));
        }
        bytes.resize(static_cast<std::size_t>(size));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A file that shrank after file_size was asked gives fewer bytes and fails here.
        if (static_cast<std::uintmax_t>(in.gcount()) != size) {
            fail_reading(errno, file);
        }
    }
    const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(9));
    if (!compressor) {
        throw std::bad_alloc();
    }
    out.size = bytes.size();
    out.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
    // The bound covers data that does not compress at all; the buffer is cut to the written length
    // afterwards.
    out.data.resize(libdeflate_deflate_compress_bound(compressor.get(), bytes.size()));
    const std::size_t written = libdeflate_deflate_compress(
        compressor.get(), bytes.data(), bytes.size(), out.data.data(), out.data.size());
    if (written == 0) {
        // Cannot happen with a buffer of the bound's size; fail rather than write a bad member.
        throw ArchiveError("Deflate failed: " + path_to_utf8(file));
    }
    out.data.resize(written);
    out.data.shrink_to_fit();
    return out;
}

bool still_current(const DeflatedMember& member, const fs::path& file) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    // A file that cannot be examined counts as changed.
    if (ec || written != member.written) {
        return false;
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    return !ec && size == member.size;
}

}  // namespace travik

// An encoder's output file that refuses to grow to the size of the picture it would replace:
// a re-encode that is no smaller is thrown away anyway, so its encoder may stop there.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include <vips/vips8>

namespace travik {

namespace fs = std::filesystem;

class CappedFile {
  public:
    // A file at path, made as a saver given the path makes it (libvips from 8.17 on makes it only
    // at the first write) and failing as that saver would, with the library's message; refuses
    // any write that would bring it to byte_limit bytes or more. Throws vips::VError.
    CappedFile(const fs::path& path, std::uint64_t byte_limit);
    // Closes the file.
    ~CappedFile();
    CappedFile(const CappedFile&) = delete;
    CappedFile& operator=(const CappedFile&) = delete;

    // What a saver writes to.
    vips::VTarget target() const;
    // Whether a write was refused for the limit: the saver failed because of it, and the file
    // holds only a part of the encoding.
    bool refused() const { return refused_.load(); }
    // Once the saver has given up: writes out what it had been let write, so that the file holds
    // that part alone and never what an earlier file of the same name held. Throws
    // vips::VError (the library's message) when the file cannot be made.
    void keep_part_written();

  private:
    static gint64 on_write(VipsTargetCustom* custom, const void* data, gint64 length,
                           CappedFile* self);
    static int on_end(VipsTargetCustom* custom, CappedFile* self);

    VipsTarget* file_ = nullptr;
    VipsTargetCustom* custom_ = nullptr;
    std::uint64_t limit_;
    // Written on whichever libvips thread writes the file, read once the saver has returned.
    std::uint64_t written_ = 0;
    std::atomic<bool> refused_{false};
};

}  // namespace travik

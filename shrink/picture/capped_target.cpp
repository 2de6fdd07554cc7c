#include "shrink/picture/capped_target.h"

#include <cstdio>

#include "shrink/platform.h"

namespace travik {

CappedFile::CappedFile(const fs::path& path, std::uint64_t byte_limit) : limit_(byte_limit) {
    const std::string filename = path_to_utf8(path);
    file_ = vips_target_new_to_file(filename.c_str());
    if (file_ == nullptr) {
        throw vips::VError();
    }
    custom_ = vips_target_custom_new();
    // A failed write then names the file, as it does when the saver writes to it itself.
    VipsConnection* connection = VIPS_CONNECTION(custom_);
    g_free(connection->filename);
    connection->filename = g_strdup(filename.c_str());
    g_signal_connect(custom_, "write", G_CALLBACK(on_write), this);
    g_signal_connect(custom_, "end", G_CALLBACK(on_end), this);
}

CappedFile::~CappedFile() {
    // The signals must not reach this object once it is gone, whoever still holds the target.
    g_signal_handlers_disconnect_by_data(custom_, this);
    g_object_unref(custom_);
    g_object_unref(file_);
}

vips::VTarget CappedFile::target() const {
    return vips::VTarget(VIPS_TARGET(custom_), vips::NOSTEAL);
}

gint64 CappedFile::on_write(VipsTargetCustom*, const void* data, gint64 length,
                            CappedFile* self) {
    const auto bytes = static_cast<std::uint64_t>(length);
    if (self->refused_.load() || bytes >= self->limit_ - self->written_) {
        self->refused_.store(true);
        return -1;
    }
    if (vips_target_write(self->file_, data, static_cast<std::size_t>(length)) != 0) {
        return -1;
    }
    self->written_ += bytes;
    return length;
}

void CappedFile::keep_part_written() {
    // libvips since 8.17 makes the file only at its first write, and a write of the part still
    // held in the file's buffer comes only with its end: an encoding refused before either would
    // leave no file, or the old one whole. Asking for the position writes the buffer out and
    // makes the file on every release (on older ones it was made with the target).
    if (vips_target_seek(file_, 0, SEEK_CUR) < 0) {
        throw vips::VError();
    }
}

int CappedFile::on_end(VipsTargetCustom*, CappedFile* self) {
    return vips_target_end(self->file_);
}

}  // namespace travik

/*
 * Deflates an archive's members ahead of a writer and hands them to libzip through a source
 * callback. A slot per entry holds either a result deflated earlier or the task and buffer of a
 * new one, and launch starts tasks in entry order while the window has room. The callback asks
 * member for a slot's result, which may block, copies it out piece by piece, and on close releases
 * it, which makes room for more tasks. Failures travel beside libzip through an exception pointer
 * that the sources carry.
 */
#include "shrink/archive/deflate_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "shrink/errors.h"

namespace travik {

// The slots are sized once and never resized, because running tasks hold references into them. A
// reused result is pointed to rather than copied, so the map in options.deflated has to outlive
// the pipeline.
DeflatePipeline::DeflatePipeline(const std::vector<PackEntry>& entries, const PackOptions& options)
    : cancel_(options.cancel), pool_(options.pool), group_(options.pool) {
    slots_.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Slot& slot = slots_[i];
        slot.file = entries[i].file;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(entries[i].file, ec);
        // A file that cannot be measured is deflated in memory, where reading it fails with
        // the system's message.
        slot.input = ec ? 0 : size;
        slot.in_memory = !options.zlib && slot.input <= options.max_in_memory;
        if (slot.in_memory && options.deflated != nullptr) {
            const auto found = options.deflated->find(entries[i].name);
            if (found != options.deflated->end() && still_current(found->second, entries[i].file)) {
                slot.ready = &found->second;
            }
        }
    }
    launch(false);
}

const DeflatedMember& DeflatePipeline::member(std::size_t index) {
    throw_if_cancelled(cancel_);
    Slot& slot = slots_[index];
    if (slot.ready != nullptr) {
        return *slot.ready;
    }
    // Asking for a member beyond the window forces the ones before it to start too, one per pass.
    // The index must be an in-memory member: launch never gives a streamed one a task.
    while (!slot.task) {
        launch(true);
    }
    group_.wait(*slot.task);
    return slot.member;
}

void DeflatePipeline::release(std::size_t index) {
    Slot& slot = slots_[index];
    slot.member.data = std::string();
    // Reused members were never counted, and clearing the flag keeps a second release from
    // subtracting the same bytes twice.
    if (slot.counted) {
        slot.counted = false;
        held_ -= slot.input;
    }
    launch(false);
}

void DeflatePipeline::launch(bool force) {
    while (next_ < slots_.size()) {
        Slot& slot = slots_[next_];
        if (!slot.in_memory || slot.ready != nullptr) {
            ++next_;
            continue;
        }
        // With 200 MiB held, a 50 MiB member starts but a 60 MiB one (260 > 256) stops the loop,
        // and smaller members behind it don't overtake. With nothing held, a member of any size
        // starts.
        if (!force && held_ > 0 && held_ + slot.input > DEFLATE_WINDOW) {
            return;
        }
        // Forcing covers one member; those after it obey the window again.
        force = false;
        slot.counted = true;
        held_ += slot.input;
        slot.task =
            group_.submit([&slot, pool = pool_] { slot.member = deflate_file(slot.file, pool); });
        ++next_;
    }
}

namespace {

// General-purpose bits 1 and 2 as 01: "maximum compression", as zlib's level 8 and 9 set them.
constexpr zip_uint16_t MAXIMUM_COMPRESSION_FLAGS = 0x0002;
constexpr zip_uint16_t COMPRESSION_FLAGS_MASK = 0x0006;

// Nothing may be thrown through libzip: a failure is kept for the writer and libzip is told.
bool fetch_member(DeflatedSource& source) {
    if (source.member != nullptr) {
        return true;
    }
    try {
        // The sizes and CRC are copied because a stat may still come after release has emptied the
        // data.
        source.member = &source.pipeline->member(source.index);
        source.size = source.member->size;
        source.compressed_size = source.member->data.size();
        source.crc = source.member->crc;
        return true;
    } catch (...) {
        // The first failure is kept, so a later one can't hide the cause.
        if (!*source.failure) {
            *source.failure = std::current_exception();
        }
        zip_error_set(&source.error, ZIP_ER_READ, EIO);
        return false;
    }
}

zip_int64_t read_member(DeflatedSource& source, void* data, zip_uint64_t length) {
    if (!fetch_member(source)) {
        return -1;
    }
    // A Deflate stream is never empty, even for empty input, so a released buffer always differs
    // from the size noted earlier.
    if (source.member->data.size() != source.compressed_size) {
        zip_error_set(&source.error, ZIP_ER_INTERNAL, 0);  // read again after release
        return -1;
    }
    // A stream of 100000 bytes read in pieces of 65536 gives 65536, then 34464, then 0, which
    // tells libzip it has ended.
    const std::size_t left = source.member->data.size() - source.position;
    const std::size_t count = static_cast<std::size_t>(std::min<zip_uint64_t>(left, length));
    std::memcpy(data, source.member->data.data() + source.position, count);
    source.position += count;
    return static_cast<zip_int64_t>(count);
}

zip_int64_t close_member(DeflatedSource& source) {
    // A close before the last byte was read keeps the data, so that the source can be opened
    // again.
    if (source.member != nullptr && source.position == source.compressed_size) {
        try {
            source.pipeline->release(source.index);
        } catch (...) {
            // Only the window's bookkeeping: the member has been written.
        }
    }
    return 0;
}

zip_int64_t stat_member(DeflatedSource& source, void* data, zip_uint64_t length) {
    if (length < sizeof(zip_stat_t)) {
        zip_error_set(&source.error, ZIP_ER_INVAL, 0);
        return -1;
    }
    if (!fetch_member(source)) {
        return -1;
    }
    auto* st = static_cast<zip_stat_t*>(data);
    zip_stat_init(st);
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    st->size = source.size;
    st->comp_size = source.compressed_size;
    st->comp_method = ZIP_CM_DEFLATE;
    st->crc = source.crc;
    return sizeof(zip_stat_t);
}

zip_int64_t member_attributes(DeflatedSource& source, void* data, zip_uint64_t length) {
    if (length < sizeof(zip_file_attributes_t)) {
        zip_error_set(&source.error, ZIP_ER_INVAL, 0);
        return -1;
    }
    auto* attributes = static_cast<zip_file_attributes_t*>(data);
    // Added to the valid bits, so attributes already marked there stay; the mask limits the change
    // to bits 1 and 2.
    attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
    attributes->general_purpose_bit_flags = MAXIMUM_COMPRESSION_FLAGS;
    attributes->general_purpose_bit_mask = COMPRESSION_FLAGS_MASK;
    return 0;
}

}  // namespace

zip_int64_t deflated_source(void* context, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
    auto& source = *static_cast<DeflatedSource*>(context);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source.position = 0;
            return fetch_member(source) ? 0 : -1;
        case ZIP_SOURCE_READ:
            return read_member(source, data, length);
        case ZIP_SOURCE_CLOSE:
            return close_member(source);
        case ZIP_SOURCE_STAT:
            return stat_member(source, data, length);
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
            return member_attributes(source, data, length);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source.error, data, length);
        // Nothing is freed here: the context belongs to whoever created the source and must
        // outlive it.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace travik

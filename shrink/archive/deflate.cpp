#include "shrink/archive/deflate.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "shrink/archive/parallel_deflate.h"
#include "shrink/errors.h"
#include "shrink/platform.h"
#include "shrink/job/pool.h"

namespace travik {

namespace {

[[noreturn]] void fail_reading(int code, const fs::path& file) {
    throw ArchiveError(std::generic_category().message(code == 0 ? EIO : code) + ": " +
                       path_to_utf8(file));
}

}  // namespace

DeflatedMember deflate_file(const fs::path& file, WorkerPool* pool) {
    DeflatedMember out;
    std::error_code ec;
    out.written = fs::last_write_time(file, ec);
    if (ec) {
        throw ArchiveError(ec.message() + ": " + path_to_utf8(file));
    }
    std::string bytes;
    {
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
        if (static_cast<std::uintmax_t>(in.gcount()) != size) {
            fail_reading(errno, file);
        }
    }
    out.size = bytes.size();
    RawDeflate raw = bytes.size() >= BLOCKED_DEFLATE_MIN
                         ? deflate_in_blocks(bytes, DEFLATE_BLOCK, pool)
                         : deflate_whole(bytes);
    out.crc = raw.crc;
    out.data = std::move(raw.data);
    return out;
}

bool still_current(const DeflatedMember& member, const fs::path& file) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    if (ec || written != member.written) {
        return false;
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    return !ec && size == member.size;
}

struct MemberPrecompressor::State {
    std::mutex mutex;
    DeflatedMembers members;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_done;
    WorkerPool& pool;
    std::uint64_t budget = 0;
    std::uint64_t taken = 0;  // bytes of the members started, of the budget
    // Last, so that it goes first: no task outlives what it writes into.
    TaskGroup group;
    // In the background: no picture waits behind a member that packing needs only later.
    State(WorkerPool& workers, std::uint64_t bytes)
        : pool(workers), budget(bytes), group(&workers, true) {}

    // Starts entry when its size fits what is left of the budget (or nothing was taken yet).
    void start(const PackEntry& entry, std::uintmax_t size) {
        if (taken > 0 && taken + size > budget) {
            return;
        }
        taken += size;
        group.submit([this, entry] {
            std::optional<DeflatedMember> member;
            try {
                member = deflate_file(entry.file, &pool);
            } catch (...) {
                // Packing deflates it again and reports the failure where it belongs.
            }
            std::lock_guard lock(mutex);
            if (member) {
                members.emplace(entry.name, std::move(*member));
            }
            last_done = std::chrono::steady_clock::now();
        });
    }
};

MemberPrecompressor::MemberPrecompressor(WorkerPool& pool, const std::vector<PackEntry>& entries,
                                         std::uint64_t budget)
    : state_(std::make_unique<State>(pool, budget)) {
    struct Sized {
        const PackEntry* entry;
        std::uintmax_t size;
    };
    std::vector<Sized> sized;
    for (const PackEntry& entry : entries) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(entry.file, ec);
        if (!ec && size <= MAX_IN_MEMORY_DEFLATE) {
            sized.push_back({&entry, size});
        }
    }
    // The largest first: it takes longest, and the small ones fill in around it.
    std::stable_sort(sized.begin(), sized.end(),
                     [](const Sized& a, const Sized& b) { return a.size > b.size; });
    state_->started = std::chrono::steady_clock::now();
    state_->last_done = state_->started;
    for (const Sized& item : sized) {
        state_->start(*item.entry, item.size);
    }
}

void MemberPrecompressor::add(const PackEntry& entry) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(entry.file, ec);
    if (!ec && size <= MAX_IN_MEMORY_DEFLATE) {
        state_->start(entry, size);
    }
}

MemberPrecompressor::~MemberPrecompressor() = default;

DeflatedMembers MemberPrecompressor::finish(bool all) {
    // Packing needs them now: those not started yet are left to it, which deflates them at once
    // rather than behind whatever else waits on the pool.
    if (all) {
        state_->group.wait_all();
    }
    state_->group.stop();
    std::lock_guard lock(state_->mutex);
    elapsed_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(state_->last_done - state_->started);
    return std::move(state_->members);
}

}  // namespace travik

#include "shrink/job/memory_budget.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "shrink/job/pool.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace travik {

namespace {

constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

#ifndef _WIN32
// One number from a cgroup file; "max" and anything unreadable are no limit.
std::optional<std::uint64_t> read_number(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") {
        return std::nullopt;
    }
    try {
        return std::stoull(text);
    } catch (...) {
        return std::nullopt;
    }
}
#endif

// What the limits that count mapped address space and charged memory leave, before workers.
std::uint64_t limits_left() {
    std::uint64_t left = UNLIMITED;
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Mapped already: the libraries, the heap and the threads started so far.
        std::uint64_t mapped = 0;
        std::ifstream statm("/proc/self/statm");
        const long page = sysconf(_SC_PAGESIZE);
        if (statm >> mapped && page > 0) {
            mapped *= static_cast<std::uint64_t>(page);
        }
        const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
        left = cap > mapped ? cap - mapped : 0;
#ifdef __GLIBC__
        // Each further allocator arena reserves 64 MB of address space up front: under such a
        // limit a few arenas are plenty, and the rest is left to the pictures.
        mallopt(M_ARENA_MAX, 2);
#endif
    }
    // The cgroup this process belongs to (version 2, then version 1).
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::optional<std::uint64_t> most;
        std::optional<std::uint64_t> used;
        if (controllers.empty()) {
            most = read_number("/sys/fs/cgroup" + path + "/memory.max");
            used = read_number("/sys/fs/cgroup" + path + "/memory.current");
        } else if (controllers.find("memory") != std::string::npos) {
            most = read_number("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
            used = read_number("/sys/fs/cgroup/memory" + path + "/memory.usage_in_bytes");
        }
        if (most && *most < (std::uint64_t{1} << 60)) {
            const std::uint64_t in_use = used.value_or(0);
            left = std::min(left, *most > in_use ? *most - in_use : 0);
        }
    }
#endif
    return left;
}

}  // namespace

std::uint64_t usable_memory(unsigned workers) {
    std::uint64_t usable = physical_memory() / 4;
    if (usable == 0) {
        usable = UNLIMITED;
    }
    const std::uint64_t left = limits_left();
    if (left != UNLIMITED) {
        const std::uint64_t overhead = std::uint64_t{workers} * WORKER_OVERHEAD;
        // Under a hard limit a failed allocation ends the process inside the libraries, so a
        // picture is given room for its decoded pixels and as much again for the resized copy,
        // the encoder and the libraries' tiles.
        usable = std::min(usable, (left > overhead ? left - overhead : 0) / 2);
    }
    return std::max<std::uint64_t>(usable, 1);
}

bool memory_is_limited() {
    return limits_left() != UNLIMITED;
}

unsigned workers_within_limits(unsigned wanted, std::uint64_t picture_bytes) {
    const std::uint64_t left = limits_left();
    if (left == UNLIMITED || wanted <= 1) {
        return std::max(wanted, 1U);
    }
    // The workers take at most half of what is left; the pictures get the rest.
    const std::uint64_t room = left > picture_bytes ? (left - picture_bytes) / 2 : 0;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(room / WORKER_OVERHEAD, 1, wanted));
}

bool MemoryBudget::try_take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (taken_ > 0 && bytes > bytes_ - std::min(bytes_, taken_)) {
        return false;
    }
    taken_ += bytes;
    return true;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(taken_, bytes);
}

}  // namespace travik

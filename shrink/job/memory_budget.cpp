#include "shrink/job/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "shrink/job/pool.h"

namespace travik {

namespace {

constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();
// Version 1 writes "no limit" as a number near 2^63.
constexpr std::uint64_t NO_LIMIT_FROM = std::uint64_t{1} << 60;

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// A whole number and nothing else; "max" and anything unreadable are none.
std::optional<std::uint64_t> number_in(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The value of a "key value" line of memory.stat.
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
    while (!stat.empty()) {
        const std::size_t end = std::min(stat.find('\n'), stat.size());
        const std::string_view line = stat.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
            return number_in(line.substr(key.size() + 1));
        }
        stat.remove_prefix(std::min(end + 1, stat.size()));
    }
    return std::nullopt;
}

// What the limits that count mapped address space and charged memory leave, before workers.
std::uint64_t limits_left() {
    std::uint64_t left = UNLIMITED;
    if (const std::optional<std::uint64_t> cap = address_space_limit()) {
        // Mapped already: the libraries, the heap and the threads started so far.
        const std::uint64_t mapped = mapped_bytes();
        left = *cap > mapped ? *cap - mapped : 0;
        limit_allocator_arenas();
    }
    for (const ControlGroupMemory& group : memory_control_groups()) {
        if (const std::optional<std::uint64_t> group_left = control_group_memory_left(group)) {
            left = std::min(left, *group_left);
        }
    }
    return left;
}

}  // namespace

std::optional<std::uint64_t> control_group_memory_left(const ControlGroupMemory& group) {
    std::optional<std::uint64_t> limit = number_in(group.limit);
    if (group.version1) {
        // A parent's limit, which version 1 shows only here.
        if (const std::optional<std::uint64_t> parents =
                stat_value(group.stat, "hierarchical_memory_limit")) {
            limit = limit ? std::min(*limit, *parents) : parents;
        }
    }
    if (!limit || *limit >= NO_LIMIT_FROM) {
        return std::nullopt;
    }
    // The usage counts the page cache, and the inactive part of it is dropped by the kernel as
    // soon as memory runs short. Version 1's usage counts the group's children too, as does
    // its total_ figure.
    const std::uint64_t usage = number_in(group.usage).value_or(0);
    const std::uint64_t cache =
        stat_value(group.stat, group.version1 ? "total_inactive_file" : "inactive_file")
            .value_or(0);
    const std::uint64_t used = usage - std::min(usage, cache);
    return *limit > used ? *limit - used : 0;
}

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

std::unique_ptr<MemoryBudget> budget_for_jobs(unsigned workers, std::uint64_t bytes) {
    const std::uint64_t usable = usable_memory(workers);
    return std::make_unique<MemoryBudget>(bytes != 0 ? bytes : usable, usable);
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(taken_, bytes);
}

}  // namespace travik

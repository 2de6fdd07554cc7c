/*
 * Measures the cores and memory the process can count on, and runs submitted functions on a fixed
 * set of threads fed from two queues under one mutex. Task groups sit on top: a group stores the
 * work in a shared state block and queues only a small closure with that block and the task's
 * number. The thread that runs the closure claims the task under the state's mutex, works
 * unlocked, then records the end and wakes the waiters. Without a pool of at least two workers no
 * closure is queued, and the waiting calls run the task themselves.
 */
#include "shrink/job/pool.h"

#include <algorithm>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace travik {

unsigned available_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process pinned to 4 cores of a 16-core machine gets 4 here; if the call fails, the
    // hardware figure below stands in.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1U, std::thread::hardware_concurrency());
}

std::uint64_t physical_memory() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    // Both factors are widened before multiplying, since the product can exceed a 32-bit long:
    // 2,097,152 pages of 4,096 bytes are 8 GiB.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

WorkerPool::WorkerPool(unsigned threads, std::function<void()> thread_end)
    : thread_end_(std::move(thread_end)) {
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    } catch (...) {
        // Not one thread more could start: stop those that did before the failure goes on.
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // The destructor does not run for a constructor that throws, and destroying a joinable
        // std::thread terminates the process, so the joins must happen here.
        for (std::thread& thread : threads_) {
            thread.join();
        }
        throw;
    }
}

namespace {

// Set by WorkerPool::run around each task and read by submit, which is how work submitted from a
// background task lands in the background queue too.
thread_local bool running_background = false;

}  // namespace

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a worker between testing its condition and falling asleep
        // cannot miss the wake-up.
        stopping_ = true;
        tasks_.clear();
        background_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::submit(std::function<void()> task, bool background) {
    {
        std::lock_guard lock(mutex_);
        (background || running_background ? background_ : tasks_).push_back(std::move(task));
    }
    wake_.notify_one();
}

bool WorkerPool::in_background() {
    return running_background;
}

void WorkerPool::run() {
    while (true) {
        // Declared inside the loop so that whatever the task captured is destroyed before the
        // worker waits again.
        std::function<void()> task;
        bool background = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock,
                       [this] { return stopping_ || !tasks_.empty() || !background_.empty(); });
            if (stopping_) {
                break;
            }
            // Chosen afresh for each task: with two ordinary tasks and one background task queued,
            // the background one is taken third. One already running is not interrupted.
            background = tasks_.empty();
            std::deque<std::function<void()>>& queue = background ? background_ : tasks_;
            task = std::move(queue.front());
            queue.pop_front();
        }
        running_background = background;
        task();
        running_background = false;
    }
    if (thread_end_) {
        thread_end_();
    }
}

struct TaskGroup::State {
    struct Task {
        std::function<void()> work;
        // Set by the first run that claims the task; a later run with the same number returns at
        // once, so waiting twice does not repeat the work.
        bool started = false;
        bool done = false;
        std::exception_ptr failure;
    };
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Task> tasks;  // a deque: a task's address stays put as others are added
    std::size_t running = 0;
    // Includes tasks skipped after a cancel, and only grows, so a changed value means that
    // something ended.
    std::size_t ended = 0;
    bool cancelled = false;
};

TaskGroup::TaskGroup(WorkerPool* pool, bool background)
    : pool_(pool != nullptr && pool->size() > 1 ? pool : nullptr),
      background_(background),
      state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
    stop();
    // Filled under the lock but destroyed after it is released, so that destructors of captured
    // objects do not run while the mutex is held.
    std::vector<std::function<void()>> dropped;
    std::unique_lock lock(state_->mutex);
    // What the tasks that never ran hold goes now, not when the pool drops them.
    for (State::Task& task : state_->tasks) {
        if (!task.started && task.work) {
            dropped.push_back(std::move(task.work));
        }
    }
    lock.unlock();
}

std::size_t TaskGroup::submit(std::function<void()> task) {
    std::size_t index = 0;
    {
        std::lock_guard lock(state_->mutex);
        index = state_->tasks.size();
        State::Task& added = state_->tasks.emplace_back();
        added.work = std::move(task);
    }
    if (pool_ != nullptr) {
        // The closure copies the shared_ptr and never touches this, so a worker may still reach it
        // after the group is gone.
        pool_->submit([shared = state_, index] { run(*shared, index); }, background_);
    }
    return index;
}

void TaskGroup::run(State& state, std::size_t index) {
    std::function<void()> work;
    {
        std::lock_guard lock(state.mutex);
        State::Task& task = state.tasks[index];
        if (task.started) {
            return;
        }
        task.started = true;
        work = std::move(task.work);
        // A cancelled task counts as done without a failure; otherwise a thread waiting for it
        // would never wake.
        if (state.cancelled) {
            task.done = true;
            ++state.ended;
            state.changed.notify_all();
            work = nullptr;
            return;
        }
        ++state.running;
    }
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    work = nullptr;  // what the task holds goes before anyone learns it has ended
    std::lock_guard lock(state.mutex);
    State::Task& task = state.tasks[index];
    task.failure = failure;
    task.done = true;
    ++state.ended;
    --state.running;
    state.changed.notify_all();
}

bool TaskGroup::wait_for(std::size_t index, std::chrono::milliseconds timeout) {
    if (pool_ == nullptr) {
        run(*state_, index);
    }
    std::unique_lock lock(state_->mutex);
    State::Task& task = state_->tasks[index];
    if (!state_->changed.wait_for(lock, timeout, [&] { return task.done; })) {
        return false;
    }
    if (task.failure) {
        std::rethrow_exception(task.failure);
    }
    return true;
}

void TaskGroup::wait(std::size_t index) {
    while (!wait_for(index, std::chrono::hours(1))) {
    }
}

void TaskGroup::wait_for_change(std::size_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // Comparing counts catches an end that came before this call: with seen at 3 and ended already
    // 4, it returns at once.
    state_->changed.wait_for(lock, timeout, [&] { return state_->ended != seen; });
}

std::size_t TaskGroup::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

void TaskGroup::wait_all() {
    std::size_t count = 0;
    {
        std::lock_guard lock(state_->mutex);
        // The count is taken once, so tasks submitted during the wait are not waited for.
        count = state_->tasks.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (pool_ == nullptr) {
            run(*state_, i);
        }
        std::unique_lock lock(state_->mutex);
        State::Task& task = state_->tasks[i];
        state_->changed.wait(lock, [&] { return task.done; });
    }
}

void TaskGroup::cancel() {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
}

void TaskGroup::stop() {
    std::unique_lock lock(state_->mutex);
    state_->cancelled = true;
    // Waits on running, not ended: with two tasks running and three still queued, it returns once
    // those two have finished.
    state_->changed.wait(lock, [&] { return state_->running == 0; });
}

bool TaskGroup::done(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks[index].done;
}

unsigned TaskGroup::width() const {
    return pool_ == nullptr ? 1 : pool_->size();
}

}  // namespace travik

// The one concurrency scheme of the job: a fixed set of workers, and task groups on top of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace travik {

// The cores this process may run on (its CPU affinity where the system tells, so a job started
// under taskset or in a container does not count cores it cannot use); at least 1.
unsigned available_cores();

// The machine's physical memory in bytes; 0 when the system does not tell.
std::uint64_t physical_memory();

// Worker threads that run submitted tasks in submission order. Several jobs may share one.
class WorkerPool {
  public:
    // thread_end runs on each worker just before it ends (libvips keeps per-thread buffers).
    explicit WorkerPool(unsigned threads, std::function<void()> thread_end = {});
    // Tasks not yet started are dropped; running ones finish first.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The task must not throw: it reports its own failures. A background task starts only when
    // no other task waits, and what it submits itself is background work too.
    void submit(std::function<void()> task, bool background = false);
    // Whether the calling thread is running a background task of some pool.
    static bool in_background();
    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::deque<std::function<void()>> background_;
    bool stopping_ = false;
    std::function<void()> thread_end_;
    std::vector<std::thread> threads_;
};

// Related tasks on a pool, numbered from 0 in submission order, each waited for on its own.
// Without a pool, or with a pool of one worker, nothing runs beside the caller: a task runs on
// the waiting thread when it is waited for, so the work happens one step after another.
class TaskGroup {
  public:
    // Background: the tasks start only when no other task of the pool waits (see
    // WorkerPool::submit); a group made inside a background task is one anyway.
    explicit TaskGroup(WorkerPool* pool, bool background = false);
    // Tasks not yet started never run; running ones are waited for.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Returns the task's number. It may throw: the failure is kept for whoever waits for it.
    std::size_t submit(std::function<void()> task);

    // Waits until task index has ended and rethrows its failure.
    void wait(std::size_t index);
    // Waits until task index has ended or timeout has passed; whether it has ended. Rethrows
    // the task's failure. Inline, the task runs at once.
    bool wait_for(std::size_t index, std::chrono::milliseconds timeout);
    // Waits until a task ends after ended() returned seen, or timeout has passed.
    void wait_for_change(std::size_t seen, std::chrono::milliseconds timeout);
    // How many tasks have ended so far.
    std::size_t ended() const;
    // Waits for every task submitted; failures stay with their tasks.
    void wait_all();
    // Tasks not yet started never run.
    void cancel();
    // Cancels, then waits for the tasks that had started.
    void stop();

    // Whether task index has ended.
    bool done(std::size_t index) const;
    // The tasks that may run at one time: the pool's workers, or 1 inline.
    unsigned width() const;
    bool is_inline() const { return pool_ == nullptr; }

  private:
    struct State;
    static void run(State& state, std::size_t index);

    WorkerPool* pool_;
    bool background_;
    // Shared with the queued tasks, so that one still queued when the group goes finds it
    // cancelled.
    std::shared_ptr<State> state_;
};

}  // namespace travik

// A fixed set of worker threads that run submitted tasks in submission order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace travik {

// The cores this process may run on (its CPU affinity where the system tells, so a job started
// under taskset or in a container does not count cores it cannot use); at least 1.
unsigned available_cores();

// The machine's physical memory in bytes; 0 when the system does not tell.
std::uint64_t physical_memory();

class WorkerPool {
  public:
    // thread_end runs on each worker just before it ends (libvips keeps per-thread buffers).
    explicit WorkerPool(unsigned threads, std::function<void()> thread_end = {});
    // Tasks not yet started are dropped; running ones finish first.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The task must not throw: it reports its own failures.
    void submit(std::function<void()> task);
    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::function<void()> thread_end_;
    std::vector<std::thread> threads_;
};

}  // namespace travik

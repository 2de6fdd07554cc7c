// Background work on the pool: it waits for every other task, and what it starts is background
// work too. Built for ThreadSanitizer too.
#include "shrink/job/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace travik {
namespace {

// Holds a worker until opened.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> wait = opened.get_future().share();
    void open() { opened.set_value(); }
};

struct Log {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
};

TEST(WorkerPool, background_tasks_start_only_when_no_other_task_waits) {
    WorkerPool pool(2);
    Gate first;
    Gate second;
    Log log;
    TaskGroup holders(&pool);
    holders.submit([&] { first.wait.wait(); });
    holders.submit([&] { second.wait.wait(); });
    TaskGroup background(&pool, true);
    TaskGroup foreground(&pool);
    background.submit([&] {
        log.add(WorkerPool::in_background() ? "background" : "background, not marked");
        // Started from background work: background too, whatever its group says.
        TaskGroup nested(&pool);
        nested.submit([&] {
            log.add(WorkerPool::in_background() ? "nested background" : "nested foreground");
        });
        nested.wait_all();
    });
    foreground.submit(
        [&] { log.add(WorkerPool::in_background() ? "foreground, marked" : "foreground"); });
    first.open();  // one worker free: it takes the later foreground task first
    foreground.wait_all();
    second.open();
    background.wait_all();
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"foreground", "background", "nested background"}));
}

TEST(TaskGroup, stop_drops_the_tasks_not_started_and_waits_for_the_running_one) {
    WorkerPool pool(2);
    Gate hold;
    Gate running;
    std::atomic<int> ran{0};
    TaskGroup holders(&pool);
    holders.submit([&] { hold.wait.wait(); });
    TaskGroup group(&pool);
    std::promise<void> started;
    group.submit([&] {
        started.set_value();
        running.wait.wait();
        ++ran;
    });
    started.get_future().wait();
    for (int i = 0; i < 3; ++i) {
        group.submit([&] { ++ran; });
    }
    auto stopped = std::async(std::launch::async, [&] { group.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    running.open();
    stopped.get();
    EXPECT_EQ(ran.load(), 1);
    hold.open();
    group.wait_all();  // the dropped ones end as the workers reach them, without running
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace travik

// WorkerPool: a fixed set of named threads that run one owner's tasks from a bounded queue, for
// a burst of work the owner waits for (hashing staged files). The owner's stop (a job's pause or
// cancel) is asked before every task and in every wait, and drops what is still queued; a task
// that throws fails the pool, which hands the exception to the owner at `join`. The pool is the
// owner's member or local: its destructor drops the queue and joins, so no thread outlives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/error_kind.h"

namespace core {

struct WorkerPoolErrorKinds {
    // A task threw; the tasks still queued were dropped.
    struct Threw {
        std::string what;
        bool operator==(const Threw&) const = default;
    };
    // The owner's stop was seen while tasks were queued; they were dropped.
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    // Not one thread could start; no task ran.
    struct NoThread {
        std::error_code error;
        bool operator==(const NoThread&) const = default;
    };
    // `join` was called by one of the pool's own tasks, which would wait for itself.
    struct JoinFromTask {
        bool operator==(const JoinFromTask&) const = default;
    };
    using Variant = std::variant<Threw, Stopped, NoThread, JoinFromTask>;
};

class WorkerPoolError : public base::ErrorKind<WorkerPoolErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // "task-threw", "stopped", "no-thread", "join-from-task".
    std::string code() const;
    // "a background task failed: {what}", ...
    std::string message() const;

    bool operator==(const WorkerPoolError&) const = default;
};

class WorkerPool {
  public:
    // Runs on pool thread `worker` (0..size()-1), so the owner can keep per-thread state.
    using Task = std::function<void(std::size_t worker)>;

    // How often a wait asks the owner's stop again.
    static constexpr std::chrono::milliseconds poll_interval{20};

    // Starts `threads` threads (0 counts as 1) named `name` (Linux shows its first 15 bytes);
    // those that cannot start are left out (see `size`). `capacity`: tasks queued before
    // `submit` waits for room, 0 meaning twice the threads. `stop`: the owner's stop, called
    // from any thread, so cheap and thread-safe; none means never.
    WorkerPool(std::string name, std::size_t threads, std::size_t capacity = 0,
               std::function<bool()> stop = {});
    // Drops the queued tasks, waits for the running ones and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The threads that started; 0 when none could (`join` then says why).
    std::size_t size() const { return started_; }

    // Queues a task, waiting while the queue is full. False, the task not queued, once the
    // owner's stop is seen, a task has thrown, `join` has begun, or no thread started.
    bool submit(Task task);

    // Runs what is queued unless the stop is seen first, then joins the threads. The first
    // task's exception as `Threw`, tasks dropped by the stop as `Stopped`. Idempotent.
    std::expected<void, WorkerPoolError> join();

  private:
    void work(std::size_t worker);
    bool stop_asked() const;
    // Called with `lock` held: asks the stop with it released; once seen, drops the queue.
    bool stop_seen(std::unique_lock<std::mutex>& lock);
    // Called with the lock held; the dropped tasks go to `out`, destroyed after the unlock.
    void drop_queue(std::deque<Task>& out);
    bool on_own_thread() const;
    std::expected<void, WorkerPoolError> result() const;

    std::function<bool()> stop_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable task_ready_;  // workers: a task or the close
    std::condition_variable changed_;     // submit and join: room, idle, or a failure
    std::deque<Task> queue_;
    bool closed_ = false;   // join or the destructor began: no more tasks come
    bool stopped_ = false;  // the owner's stop dropped tasks
    std::optional<WorkerPoolError> failure_;
    std::vector<std::thread> threads_;  // the owner's: workers never touch it
    std::vector<std::thread::id> ids_;  // set before the first task runs, then read only
    std::size_t started_ = 0;
};

}  // namespace core

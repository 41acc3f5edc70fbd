// WorkerPool: named threads that run posted jobs in order of arrival. With one thread it is the
// serial command thread; with a larger cap it is the pool for commands that wait on files, the
// network or other services, adding a thread whenever every thread is busy, up to the cap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {

class WorkerPool {
  public:
    using Job = std::function<void()>;

    // `max_threads` >= 1; threads start as jobs need them.
    WorkerPool(std::string name, std::size_t max_threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; false once the pool is stopping (the job is not run).
    bool post(Job job);

    // Runs every job queued so far, refuses new ones and joins the threads. Idempotent; called
    // from a thread of this pool it would wait for itself, so it must not be.
    void stop();

    // True on one of this pool's threads.
    bool on_pool_thread() const;

  private:
    void work();

    std::string name_;
    std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace shell

// Executor: named threads that run posted jobs in order of arrival, adding a thread whenever
// every thread is busy, up to a cap. The core runs its background jobs on one (image prefetches
// and other work the Parts call asynchronous tasks); the shell's command thread is one with a
// cap of one, its command pools others. Stopping runs what is queued, refuses new jobs and
// joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core {

class Executor {
  public:
    using Job = std::function<void()>;

    // `max_threads` >= 1 (0 counts as 1); threads start as jobs need them. Linux shows the
    // first 15 bytes of `name` as each thread's name.
    Executor(std::string name, std::size_t max_threads);
    explicit Executor(std::size_t max_threads) : Executor("core-executor", max_threads) {}
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues a job; false once the executor is stopping (the job is not run).
    bool post(Job job);

    // Runs every job queued so far, refuses new ones and joins the threads. Idempotent; called
    // from one of the executor's own jobs it would wait for itself, so it must not be.
    void stop();

    // True on one of this executor's threads.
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

// Counts the jobs of one owner that are queued or running, so the owner can wait for them and
// ask them to end early. Shared between the owner and its jobs.
class JobTracker {
  public:
    // Call before posting a job; pair with `finish` when the job ends (or was not posted).
    void start();
    void finish();
    // Blocks until no job of this tracker is queued or running.
    void wait_idle();
    // Asks running jobs to stop at their next check.
    void request_stop();
    bool stop_requested() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    bool stop_ = false;
};

}  // namespace core

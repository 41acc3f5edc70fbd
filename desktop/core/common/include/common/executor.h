// Executor: the core's small fixed pool of threads for background jobs (image prefetches and
// other work the Parts call asynchronous tasks). Jobs run in order of arrival; stopping runs
// what is queued, refuses new jobs and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class Executor {
  public:
    using Job = std::function<void()>;

    // `threads` >= 1 (0 counts as 1); the threads start at once.
    explicit Executor(std::size_t threads);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues a job; false once the executor is stopping (the job is not run).
    bool post(Job job);

    // Runs every job queued so far, refuses new ones and joins the threads. Idempotent; it must
    // not be called from one of the executor's own jobs.
    void stop();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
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

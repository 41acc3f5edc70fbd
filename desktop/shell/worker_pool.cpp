/*
 * Runs posted jobs in order of arrival on threads started on demand. post() queues a job, then
 * starts a thread or wakes one, and each thread loops in work(). One mutex guards the queue,
 * thread list, idle count and stop flag. stop() refuses new jobs but lets queued ones finish.
 */
#include "shell/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace shell {

WorkerPool::WorkerPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(max_threads, 1)) {}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::post(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    jobs_.push_back(std::move(job));
    // A woken thread counts as idle until it retakes the lock, so idle_ is compared with the queue
    // length: one idle thread and two queued jobs call for another thread.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
        // Linux limits thread names to 15 bytes.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    } else {
        wake_.notify_one();
    }
    return true;
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Joining happens outside the mutex, which the workers need to drain the queue and return.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool WorkerPool::on_pool_thread() const {
    std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) {
            return;  // stopping, and nothing left to run
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Releases the job's captures while unlocked, so a destructor among them may call post().
        job = nullptr;
        lock.lock();
    }
}

}  // namespace shell

/*
 * Runs posted jobs on threads started on demand, and counts an owner's jobs until they end.
 * Posting, the worker loop and stopping share the queue, the idle count and the stopping flag
 * under one mutex, which is released while a job runs or a thread is joined. The tracker knows
 * nothing of the executor, so owner and jobs must keep its count themselves.
 */
#include "common/executor.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace core {

Executor::Executor(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(max_threads, 1)) {}

Executor::~Executor() {
    stop();
}

bool Executor::post(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    jobs_.push_back(std::move(job));
    // idle_ still counts a thread that was notified but has not woken, so it is compared with the
    // queue length: with one idle thread, a second job queued at once sees 1 < 2 and starts
    // another thread.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
        // Linux limits thread names to 15 bytes.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    } else {
        wake_.notify_one();
    }
    return true;
}

void Executor::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The workers need the mutex to finish, so they are joined outside it. Once swapped out,
        // they are unknown to on_pool_thread, and a second stop has none to join.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool Executor::on_pool_thread() const {
    std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    return std::ranges::any_of(threads_, [&](const std::thread& t) { return t.get_id() == self; });
}

void Executor::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) {
            return;  // stopping, and nothing is left to run
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next wait
        lock.lock();
    }
}

void JobTracker::start() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void JobTracker::finish() {
    std::lock_guard lock(mutex_);
    // The guard keeps an unmatched finish from wrapping the unsigned count.
    if (running_ > 0 && --running_ == 0) {
        idle_.notify_all();
    }
}

void JobTracker::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void JobTracker::request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
}

bool JobTracker::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

}  // namespace core

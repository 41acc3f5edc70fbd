#include "common/executor.h"

#include <algorithm>
#include <utility>

namespace core {

Executor::Executor(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

Executor::~Executor() {
    stop();
}

bool Executor::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void Executor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void Executor::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;  // stopping, and nothing is left to run
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void JobTracker::start() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void JobTracker::finish() {
    std::lock_guard lock(mutex_);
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

/*
 * Runs queued tasks on a fixed set of threads that share one mutex, one queue and three end
 * states: closed, stopped and failed. `submit` puts a task in, a worker takes it out, asks the
 * owner's stop, runs it without the lock and records a throw; `join` closes the pool, lets the
 * queue drain and reports the outcome. The owner's code (the stop, the tasks and what they
 * capture) is kept outside the lock, so dropped tasks are moved out under it and destroyed after
 * it is released.
 */
#include "common/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/core_error.h"

namespace core {

std::string WorkerPoolError::code() const {
    return visit([](const Threw&) -> std::string { return "task-threw"; },
                 [](const Stopped&) -> std::string { return "stopped"; },
                 [](const NoThread&) -> std::string { return "no-thread"; },
                 [](const JoinFromTask&) -> std::string { return "join-from-task"; });
}

std::string WorkerPoolError::message() const {
    return visit([](const Threw& e) { return fmt::format("a background task failed: {}", e.what); },
                 [](const Stopped&) -> std::string { return "stopped before every task ran"; },
                 [](const NoThread& e) {
                     return fmt::format("no worker thread could start: {}",
                                        CoreError::from_io(e.error).message());
                 },
                 [](const JoinFromTask&) -> std::string {
                     return "a task cannot wait for the pool it runs on";
                 });
}

// With 4 threads and capacity 0 the queue holds 8 tasks; with 0 threads, one thread is started and
// the queue holds 2.
WorkerPool::WorkerPool(std::string name, std::size_t threads, std::size_t capacity,
                       std::function<bool()> stop)
    : stop_(std::move(stop)),
      capacity_(capacity > 0 ? capacity : 2 * std::max<std::size_t>(threads, 1)) {
    const std::size_t wanted = std::max<std::size_t>(threads, 1);
    threads_.reserve(wanted);
    // Linux takes at most 15 bytes plus the terminator; a longer name would be refused and the
    // thread left without it.
    name.resize(std::min<std::size_t>(name.size(), 15));
    for (std::size_t worker = 0; worker < wanted; ++worker) {
        try {
            threads_.emplace_back([this, worker] { work(worker); });
        } catch (const std::system_error& e) {
            // Fewer threads do the same work; none is a failure the owner sees at `join`.
            if (threads_.empty()) {
                failure_ = WorkerPoolError::NoThread{e.code()};
            }
            break;
        }
        pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
    started_ = threads_.size();
    for (const std::thread& thread : threads_) {
        ids_.push_back(thread.get_id());
    }
}

WorkerPool::~WorkerPool() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        drop_queue(dropped);
    }
    task_ready_.notify_all();
    changed_.notify_all();
    // Frees what the dropped tasks hold before the joins, which may wait long for running tasks.
    dropped.clear();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool WorkerPool::stop_asked() const {
    return stop_ && stop_();
}

// Wakes waiters on `changed_`, since an emptied queue is both room for `submit` and the end of the
// wait in `join`.
void WorkerPool::drop_queue(std::deque<Task>& out) {
    for (Task& task : queue_) {
        out.push_back(std::move(task));
    }
    queue_.clear();
    changed_.notify_all();
}

// The lock is released even when the answer is no, so callers must check the shared state again
// afterwards.
bool WorkerPool::stop_seen(std::unique_lock<std::mutex>& lock) {
    // Asked outside the lock: it is the owner's code.
    lock.unlock();
    const bool stop = stop_asked();
    lock.lock();
    if (stop) {
        stopped_ = true;
        std::deque<Task> dropped;
        drop_queue(dropped);
        lock.unlock();
        dropped.clear();
        lock.lock();
    }
    return stop;
}

bool WorkerPool::on_own_thread() const {
    const auto self = std::this_thread::get_id();
    return std::ranges::find(ids_, self) != ids_.end();
}

bool WorkerPool::submit(Task task) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_ || stopped_ || failure_ || started_ == 0) {
            return false;
        }
        // The flags are tested again because another thread may have closed or failed the pool
        // while the stop was being asked.
        if (stop_seen(lock) || closed_ || stopped_ || failure_) {
            return false;
        }
        if (queue_.size() < capacity_) {
            queue_.push_back(std::move(task));
            lock.unlock();
            task_ready_.notify_one();
            return true;
        }
        // Nothing signals a change in the owner's stop, so the wait times out after each
        // `poll_interval` and the loop asks again.
        changed_.wait_for(lock, poll_interval, [this] {
            return closed_ || stopped_ || failure_ || queue_.size() < capacity_;
        });
    }
}

void WorkerPool::work(std::size_t worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Closing alone doesn't end a worker: it leaves only once the queue is empty, which lets
        // `join` finish the queued work.
        task_ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // closed, and nothing is left to run
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();  // room for a waiting submit
        lock.unlock();

        std::deque<Task> dropped;
        std::exception_ptr thrown;
        // A task already taken is discarded unrun if the stop is seen here, so the pool counts as
        // stopped even with an empty queue.
        const bool stop = stop_asked();
        if (!stop) {
            try {
                task(worker);
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        task = nullptr;  // what the task holds goes before the lock is taken again

        std::string what;
        const bool threw = thrown != nullptr;
        if (threw) {
            try {
                // The exchange gives up this frame's hold on the exception, so it isn't kept until
                // the lock is held; only its text goes on.
                std::rethrow_exception(std::exchange(thrown, nullptr));
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
                what = "an exception of unknown type";
            }
        }
        lock.lock();
        if (stop) {
            stopped_ = true;
            drop_queue(dropped);
        }
        if (threw) {
            // The first throw wins; later ones from tasks already running are discarded.
            if (!failure_) {
                failure_ = WorkerPoolError::Threw{std::move(what)};
            }
            drop_queue(dropped);
        }
        changed_.notify_all();
        if (!dropped.empty()) {
            lock.unlock();
            dropped.clear();
            lock.lock();
        }
    }
}

// A failure outranks a stop when both happened.
std::expected<void, WorkerPoolError> WorkerPool::result() const {
    std::lock_guard lock(mutex_);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    if (stopped_) {
        return std::unexpected(WorkerPoolError::Stopped{});
    }
    return {};
}

std::expected<void, WorkerPoolError> WorkerPool::join() {
    // Tested before closing, so a task's mistaken call leaves the pool working for its owner.
    if (on_own_thread()) {
        return std::unexpected(WorkerPoolError::JoinFromTask{});
    }
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        task_ready_.notify_all();
        changed_.notify_all();
        // While tasks are queued the stop may drop them; running tasks end by themselves.
        while (!queue_.empty() && !stop_seen(lock)) {
            changed_.wait_for(lock, poll_interval, [this] { return queue_.empty(); });
        }
    }
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    return result();
}

}  // namespace core

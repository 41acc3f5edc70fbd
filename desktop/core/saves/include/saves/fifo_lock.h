// A lock granted in the order it was asked for, held across long transfers: the cloud saves
// of every game take turns through one of these, and nobody waits behind a newcomer. A caller
// that may not wait long (the exit) gives up its turn after a while; the turn is then skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace saves {

class FifoLock {
  public:
    class Guard {
      public:
        // Holds nothing: for a caller that takes the lock only on some paths.
        Guard() = default;
        explicit Guard(FifoLock& lock) : lock_(&lock) {}
        ~Guard() { release(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = other.lock_;
                other.lock_ = nullptr;
            }
            return *this;
        }

        void release() {
            if (lock_ != nullptr) {
                lock_->unlock();
                lock_ = nullptr;
            }
        }

      private:
        FifoLock* lock_ = nullptr;
    };

    // Waits for every earlier caller to finish, then holds the lock until the guard goes.
    [[nodiscard]] Guard lock() {
        std::unique_lock state(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(state, [&] { return serving_ == ticket; });
        return Guard(*this);
    }

    // The lock once every earlier caller finished, if that is within `wait`; nothing otherwise,
    // and the turn asked for is given up.
    [[nodiscard]] std::optional<Guard> lock_within(std::chrono::milliseconds wait) {
        std::unique_lock state(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        if (turn_.wait_for(state, wait, [&] { return serving_ == ticket; })) {
            return std::optional<Guard>(std::in_place, *this);
        }
        given_up_.insert(ticket);
        return std::nullopt;
    }

    // The lock when nobody holds it or waits for it, without waiting.
    [[nodiscard]] std::optional<Guard> try_lock() {
        const std::lock_guard state(mutex_);
        if (next_ticket_ != serving_) {
            return std::nullopt;
        }
        ++next_ticket_;
        return std::optional<Guard>(std::in_place, *this);
    }

    // Callers holding or waiting for the lock.
    std::uint64_t queued() const {
        const std::lock_guard state(mutex_);
        return next_ticket_ - serving_ - given_up_.size();
    }

  private:
    void unlock() {
        {
            const std::lock_guard state(mutex_);
            ++serving_;
            while (given_up_.erase(serving_) != 0) {
                ++serving_;
            }
        }
        turn_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> given_up_;  // turns whose callers stopped waiting, skipped
};

}  // namespace saves

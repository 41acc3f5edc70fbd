// AsyncCell<T>: a shared service made once, on first use. The first caller builds it while
// later callers wait; a failed build leaves the cell empty, so the next caller tries again.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace shell {

template <class T>
class AsyncCell {
  public:
    // The service, or null while it has not been built.
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // The service, built by `make` (returning std::expected<std::shared_ptr<T>, E>) when the
    // cell is empty. `make` runs without the cell's lock and never twice at once.
    template <class Make>
    auto get_or_try_init(Make make) -> decltype(make()) {
        std::unique_lock lock(mutex_);
        building_done_.wait(lock, [this] { return value_ || !building_; });
        if (value_) {
            return value_;
        }
        building_ = true;
        lock.unlock();
        auto made = make();
        lock.lock();
        building_ = false;
        if (made && *made) {
            value_ = *made;
        }
        building_done_.notify_all();
        return made;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable building_done_;
    std::shared_ptr<T> value_;
    bool building_ = false;
};

}  // namespace shell

// For tests: an event sink that keeps every event it is given.
#pragma once

#include <mutex>
#include <vector>

#include "ipc/events.h"

namespace download::test {

// Stores events in arrival order under a mutex and returns copies, so a test can read them while
// other threads still emit.
class RecordingSink final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<ipc::AppEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <class T>
    std::vector<T> of() const {
        std::vector<T> found;
        // Walks a snapshot, so the lock is not held here; events() takes it itself.
        for (const auto& event : events()) {
            if (const T* e = std::get_if<T>(&event)) {
                found.push_back(*e);
            }
        }
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<ipc::AppEvent> events_;
};

}  // namespace download::test

// For tests: an event sink that keeps every event it is given.
#pragma once

#include <mutex>
#include <vector>

#include "ipc/events.h"

namespace download::test {

class RecordingSink final : public ipc::EventSink {
  public:
    RecordingSink();
    ~RecordingSink() override;
    void emit(ipc::AppEvent event) override;
    std::vector<ipc::AppEvent> events() const;
    template <class T>
    std::vector<T> of() const {
        std::vector<T> found;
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

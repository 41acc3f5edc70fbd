// The recording event sink, compiled once for every test that uses it.
#include "fetch_testing/recording_sink.h"

namespace download::test {

RecordingSink::RecordingSink() = default;
RecordingSink::~RecordingSink() = default;

void RecordingSink::emit(ipc::AppEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<ipc::AppEvent> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace download::test

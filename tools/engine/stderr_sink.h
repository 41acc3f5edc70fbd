// tovrin-engine's event sink: progress lines on stderr, and the time spent in each state of
// the job for the benchmarks.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/event_sink.h"

namespace engine_cli {

class StderrSink final : public ipc::EventSink {
  public:
    StderrSink();
    ~StderrSink() override;
    void emit(ipc::AppEvent event) override;
    // "state seconds" lines, appended to the file BENCH_PHASES names when it is set.
    void write_phases() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> phases_;
};

}  // namespace engine_cli

// ExitGate: everything a job's thread reaches outside the queue (the event sink, the running
// count, the chunk source), handed on only while the gate is open. A shutdown that gives up on a
// job stuck in a folder that doesn't answer closes it: that thread may wake after the program's
// frame is gone (the sink and the source lead into it), and must then reach nothing of it. Each
// job's work also goes through a gate of its own in front of the queue's, let go with the work.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "fetch/chunk_source.h"
#include "fetch/control.h"
#include "ipc/event_sink.h"
#include "ipc/events.h"

namespace download {

class ExitGate final : public ipc::EventSink, public std::enable_shared_from_this<ExitGate> {
  public:
    ExitGate(std::shared_ptr<ipc::EventSink> sink, std::function<void(int)> on_running);

    void emit(ipc::AppEvent event) override;
    void running(int delta);
    // The slot's source as a job sees it: its calls go through the gate. Empty when the slot is.
    std::expected<std::shared_ptr<ChunkSource>, DownloadError> source(const ChunkSourceSlot& slot);

    // Waits for the calls under way (an event, a request that the exit ends) and lets none
    // through after.
    void close();
    // Lets no call through from now on without waiting for those under way: for a gate in front
    // of one that stays (a job's, before the queue's), whose calls under way may wait long.
    void let_go();

  private:
    class GatedSource;

    bool open() const { return !closed_ && !let_go_.load(); }

    mutable std::shared_mutex mutex_;
    bool closed_ = false;
    std::atomic<bool> let_go_{false};
    std::shared_ptr<ipc::EventSink> sink_;
    std::function<void(int)> on_running_;
};

}  // namespace download

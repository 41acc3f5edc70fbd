// The gate between a job's thread and what lies outside the queue.
#include "queue/exit_gate.h"

#include <mutex>
#include <utility>

namespace download {

// Calls that leave the queue take the gate's mutex shared, check open() and keep the lock until
// the call returns, so several can run at once. close() takes the same mutex exclusively, which is
// how it waits for them, while let_go() only sets an atomic flag. source() wraps the slot's chunk
// source in a GatedSource, so each later request repeats the check.
class ExitGate::GatedSource final : public ChunkSource {
  public:
    GatedSource(std::shared_ptr<ChunkSource> source, std::shared_ptr<ExitGate> gate)
        : source_(std::move(source)), gate_(std::move(gate)) {}

    std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform platform,
        contracts::GameChannel channel) override {
        std::shared_lock lock(gate_->mutex_);
        if (!gate_->open()) {
            return std::unexpected(closing());
        }
        return source_->current_build(slug, platform, channel);
    }

    std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view build_id, std::span<const std::string> sha256s) override {
        std::shared_lock lock(gate_->mutex_);
        if (!gate_->open()) {
            return std::unexpected(closing());
        }
        return source_->chunk_urls(build_id, sha256s);
    }

  private:
    static ChunkSourceError closing() { return ChunkSourceError::Network{"the launcher closed"}; }

    std::shared_ptr<ChunkSource> source_;
    // Shared ownership keeps the mutex and flags alive for as long as a thread holds this source.
    std::shared_ptr<ExitGate> gate_;
};

ExitGate::ExitGate(std::shared_ptr<ipc::EventSink> sink, std::function<void(int)> on_running)
    : sink_(std::move(sink)), on_running_(std::move(on_running)) {}

void ExitGate::emit(ipc::AppEvent event) {
    std::shared_lock lock(mutex_);
    if (open() && sink_) {
        // Runs under the shared lock, so a sink that called close() on this gate would deadlock.
        sink_->emit(std::move(event));
    }
}

void ExitGate::running(int delta) {
    std::shared_lock lock(mutex_);
    if (open() && on_running_) {
        on_running_(delta);
    }
}

std::expected<std::shared_ptr<ChunkSource>, DownloadError> ExitGate::source(
    const ChunkSourceSlot& slot) {
    auto source = slot.get();
    if (!source) {
        return source;
    }
    // shared_from_this() throws unless a shared_ptr already owns the gate.
    return std::make_shared<GatedSource>(std::move(*source), shared_from_this());
}

void ExitGate::let_go() {
    // Takes no lock; a call already past its open() check still completes.
    let_go_.store(true);
}

void ExitGate::close() {
    std::unique_lock lock(mutex_);
    // A plain bool is enough, since it is written under the exclusive lock and read under the
    // shared one.
    closed_ = true;
    // Let go here, on the exit's thread, rather than where a stuck thread ends.
    sink_.reset();
    on_running_ = nullptr;
}

}  // namespace download

// Opening a queue for a test and waiting for a job's status, compiled once for every queue
// test.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "queue_testing/fake_runner.h"

namespace download::test {

using namespace std::chrono_literals;

bool wait_status(DownloadQueue& queue, std::uint64_t id, JobStatus status) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& job : queue.list()) {
            if (job.id == id && job.status == status) {
                return true;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

std::shared_ptr<DownloadQueue> open_queue(const std::filesystem::path& folder,
                                          std::shared_ptr<JobRunner> runner,
                                          std::shared_ptr<ipc::EventSink> sink,
                                          std::uint32_t connections) {
    DownloadQueue::Options options;
    options.folder = folder;
    options.slot = std::make_shared<ChunkSourceSlot>();
    options.sink = std::move(sink);
    options.config.platform = contracts::this_platform;
    options.config.connections = connections;
    options.runner = std::move(runner);
    // A queue a test has just let go may still be ending on its last job's thread.
    options.lock_wait = 30s;
    auto opened = DownloadQueue::open(std::move(options));
    if (!opened) {
        ADD_FAILURE() << "the queue did not open: " << opened.error().message();
        return nullptr;
    }
    return std::move(*opened);
}

}  // namespace download::test

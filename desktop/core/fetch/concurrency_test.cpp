// Many download tasks taking from one limiter and adding to one tracker at once; run under
// ThreadSanitizer through the concurrency label.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fetch/bandwidth.h"
#include "fetch/progress.h"
#include "fetch_testing/recording_sink.h"
#include "testing/manual_clock.h"

namespace download {
namespace {

// Together with 100 bytes per round these give the expected total: 8 × 500 × 100 = 400,000 bytes.
constexpr int threads = 8;
constexpr int rounds = 500;

// The manual clock makes throttle's waits cost no real time, so the workers spend theirs
// contending for the limiter and the tracker.
TEST(ConcurrencyEngine, LimiterAndTrackerSharedByManyTasks) {
    auto time = std::make_shared<core::testing::ManualClock>();
    auto sink = std::make_shared<test::RecordingSink>();
    BandwidthLimiter limiter(1'000'000, time, time);
    ProgressTracker tracker(sink, "star-fox-2", "b-1", time);
    tracker.set_phase(ProgressPhase::downloading, 0, threads * rounds * 100);
    JobControl control;

    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i) {
                limiter.throttle(100, control);
                tracker.add(100);
                // Neither call changes the byte count, so the final total still has to match.
                if (i % 50 == 0) {
                    tracker.snapshot();
                    tracker.subtract(0);
                }
                // One worker switches the rate while the others are throttled: rounds 0, 200 and
                // 400 set 2,000,000, rounds 100 and 300 set 1,000,000.
                if (w == 0 && i % 100 == 0) {
                    limiter.set_limit(i % 200 == 0 ? 2'000'000 : 1'000'000);
                    tracker.set_build_id("b-2");
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Flushed after the joins, so the last recorded event has to carry the full total.
    tracker.flush();
    EXPECT_EQ(tracker.snapshot().bytesDone, static_cast<std::uint64_t>(threads * rounds * 100));
    EXPECT_EQ(sink->of<ipc::DownloadProgressEvent>().back().bytesDone,
              static_cast<std::uint64_t>(threads * rounds * 100));
}

}  // namespace
}  // namespace download

/*
 * Drives a ProgressTracker by a clock that moves only when a test advances it, and checks the
 * events caught by a recording sink and the snapshots it returns. Speeds and throttling therefore
 * come out as exact numbers, without sleeping. Most tests set a phase, which leaves a first sample
 * at the current time, then advance the clock and add bytes to get a second. Because adding bytes
 * may itself send an event, the counts of events depend on the order of these steps.
 */
#include "fetch/progress.h"

#include <gtest/gtest.h>

#include "fetch_testing/recording_sink.h"
#include "testing/manual_clock.h"

namespace download {
namespace {

using namespace std::chrono_literals;

// `tracker` must stay the last member: members are initialised in order, and it takes the sink and
// the clock declared above it.
struct Tracked {
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<core::testing::ManualClock> time =
        std::make_shared<core::testing::ManualClock>();
    ProgressTracker tracker{sink, "star-fox-2", "b-1", time};

    std::size_t progress_events() const { return sink->of<ipc::DownloadProgressEvent>().size(); }
};

// A snapshot takes one sample, which spans no time, so speed is 0 and the estimate absent; asking
// for it sends nothing.
TEST(ProgressTracker, StartsPreparingWithNothingKnown) {
    Tracked t;
    EXPECT_EQ(t.tracker.snapshot(),
              (ProgressSnapshot{ProgressPhase::preparing, 0, 0, 0, std::nullopt}));
    EXPECT_TRUE(t.sink->events().empty());
}

TEST(ProgressTracker, SetPhaseSendsStateThenProgressWithoutSpeed) {
    Tracked t;
    // Replaces the constructor's `b-1`; both events must carry the new id.
    t.tracker.set_build_id("b-2");
    t.tracker.set_phase(ProgressPhase::downloading, 10, 100);
    const auto events = t.sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ipc::DownloadStateEvent>(events[0]),
              (ipc::DownloadStateEvent{
                  {}, "star-fox-2", "b-2", ipc::DownloadState::downloading, std::nullopt}));
    EXPECT_EQ(std::get<ipc::DownloadProgressEvent>(events[1]),
              (ipc::DownloadProgressEvent{{}, "star-fox-2", "b-2", 10, 100, 0}));
    // 1 ms short of the interval, so the tick adds no second progress event.
    t.time->advance(249ms);
    t.tracker.tick();
    EXPECT_EQ(t.progress_events(), 1u);
}

// Five phases map to three states: `preparing` shows as downloading and `uninstalling` as
// installing.
TEST(ProgressTracker, PhasesAnnounceTheirStates) {
    const std::vector<std::pair<ProgressPhase, ipc::DownloadState>> cases{
        {ProgressPhase::preparing, ipc::DownloadState::downloading},
        {ProgressPhase::downloading, ipc::DownloadState::downloading},
        {ProgressPhase::verifying, ipc::DownloadState::verifying},
        {ProgressPhase::installing, ipc::DownloadState::installing},
        {ProgressPhase::uninstalling, ipc::DownloadState::installing},
    };
    for (const auto& [phase, expected] : cases) {
        // A new tracker for each case, so the event at index 0 belongs to this phase.
        Tracked t;
        t.tracker.set_phase(phase, 0, 0);
        EXPECT_EQ(t.sink->of<ipc::DownloadStateEvent>().at(0).state, expected);
    }
}

TEST(ProgressTracker, ProgressEventsAreThrottledTo250Ms) {
    Tracked t;
    t.tracker.tick();  // never sent before: goes out
    t.time->advance(100ms);
    t.tracker.add(5);  // 100 ms later: skipped
    EXPECT_EQ(t.progress_events(), 1u);
    t.time->advance(150ms);
    t.tracker.tick();  // 250 ms after the last: goes out
    EXPECT_EQ(t.progress_events(), 2u);
    t.time->advance(1ms);
    t.tracker.flush();  // flush never skips
    EXPECT_EQ(t.progress_events(), 3u);
}

// In the first case the phase leaves a sample of 0 bytes at 0 s and `add` one of 200 at 2 s: 200 /
// 2 = 100 bytes/s, and (700 - 200) / 100 = 5 s.
TEST(ProgressTracker, SpeedAndEstimate) {
    struct Case {
        std::chrono::milliseconds gap;
        std::uint64_t gained;
        std::uint64_t total;
        std::uint64_t speed;
        std::optional<std::uint64_t> eta;
    };
    const std::vector<Case> cases{
        {2000ms, 200, 700, 100, 5},          // 500 bytes left at 100/s
        {2000ms, 200, 701, 100, 6},          // 501 left: rounded up
        {199ms, 200, 700, 0, std::nullopt},  // samples closer than 0.2 s: no speed
        {2000ms, 0, 700, 0, std::nullopt},   // no progress: no estimate
        {2000ms, 200, 100, 100, 0},          // more done than the total
    };
    for (const Case& c : cases) {
        Tracked t;
        t.tracker.set_phase(ProgressPhase::downloading, 0, c.total);
        t.time->advance(c.gap);
        // After 199 ms this call is throttled and takes no sample; the snapshot below then takes
        // the second one, at a span of 0.199 s, just under the minimum.
        t.tracker.add(c.gained);
        const ProgressSnapshot s = t.tracker.snapshot();
        EXPECT_EQ(s.bytesPerSecond, c.speed) << c.gap.count() << " " << c.gained;
        EXPECT_EQ(s.etaSeconds, c.eta) << c.gap.count() << " " << c.gained;
    }
}

// The first sample is far older than 3 s, but with only two it isn't dropped: 1000 bytes over 10 s
// give 100 bytes/s. Dropping it would give 0.
TEST(ProgressTracker, WindowKeepsTwoSamplesWhateverTheirAge) {
    Tracked t;
    t.tracker.set_phase(ProgressPhase::downloading, 0, 10'000);
    t.time->advance(10s);
    t.tracker.add(1000);  // 10 s after the first sample: the event measures over both
    EXPECT_EQ(t.sink->of<ipc::DownloadProgressEvent>().back().bytesPerSecond, 100u);
}

TEST(ProgressTracker, SubtractStopsAtZeroAndSendsNothing) {
    Tracked t;
    // The first `add` sends an event, as none went out before, so the count is taken after it.
    t.tracker.add(10);
    const auto before = t.sink->events().size();
    // 25 from 10 would wrap to a huge number without the floor.
    t.tracker.subtract(25);
    EXPECT_EQ(t.tracker.snapshot().bytesDone, 0u);
    EXPECT_EQ(t.sink->events().size(), before);
}

}  // namespace
}  // namespace download

/*
 * Covers three parts of job control: how long a failed attempt waits before the next, how pause
 * and cancel requests combine and surface as errors, and how the slot for the chunk source is
 * filled and replaced. Nothing here sleeps, since the retry policy just computes its waits.
 */
#include "fetch/control.h"

#include <gtest/gtest.h>

namespace download {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RetryPolicy, WaitsDoubleUpToTheCapAndTheSixthFailureIsFinal) {
    const RetryPolicy policy;
    // The default policy allows six attempts: delay(4) is 500 ms × 2^4 = 8 s, while delay(5) finds
    // 5 + 1 equal to the limit and returns none.
    const std::vector<std::optional<nanoseconds>> expected{500ms, 1s, 2s, 4s, 8s, std::nullopt};
    for (std::uint32_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(policy.delay(n), expected[n]) << "after failure " << n + 1;
    }
}

TEST(RetryPolicy, CapAndExponentLimit) {
    RetryPolicy policy;
    // Raised so that the waits reach the cap: 500 ms × 2^5 would be 16 s and is cut to 15 s.
    policy.attempts = 100;
    EXPECT_EQ(policy.delay(5), nanoseconds(15s));
    EXPECT_EQ(policy.delay(60), nanoseconds(15s));

    // The exponent stops at 16: 1 ns × 2^16 for any n from 16 on.
    policy.base = 1ns;
    // Lifted out of the way, so the product itself is what gets compared.
    policy.cap = nanoseconds::max();
    EXPECT_EQ(policy.delay(16), nanoseconds(65536));
    EXPECT_EQ(policy.delay(40), nanoseconds(65536));

    // A product beyond the range counts as the longest wait, then the cap applies.
    policy.base = nanoseconds::max() / 2;
    policy.cap = 15s;
    EXPECT_EQ(policy.delay(3), nanoseconds(15s));
}

TEST(JobControl, PauseAndCancelOrdering) {
    using R = JobControl::Request;
    struct Case {
        std::vector<char> requests;  // 'p' pause, 'c' cancel
        R result;
    };
    const std::vector<Case> cases{
        {{}, R::run},
        {{'p'}, R::pause},
        {{'c'}, R::cancel},
        {{'p', 'c'}, R::cancel},  // a cancel overrides a pending pause
        {{'c', 'p'}, R::cancel},  // a pause never turns a cancel back
        {{'p', 'p'}, R::pause},
    };
    for (const Case& c : cases) {
        JobControl control;
        for (char r : c.requests) {
            r == 'p' ? control.request_pause() : control.request_cancel();
        }
        EXPECT_EQ(control.request(), c.result);
    }
}

TEST(JobControl, CheckPointsReportPausedAndCancelled) {
    JobControl control;
    EXPECT_TRUE(control.check().has_value());
    control.request_pause();
    // The request stays set after a check, so the cancel below lands on a job that is still paused
    // and has to override it.
    EXPECT_EQ(control.check().error(), DownloadError(DownloadError::Paused{}));
    control.request_cancel();
    EXPECT_EQ(control.check().error(), DownloadError(DownloadError::Cancelled{}));
}

// Serves as a distinct object to put in the slot; the test compares pointers and calls neither
// method.
class NoSource final : public ChunkSource {
  public:
    std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override {
        return std::unexpected(ChunkSourceError{ChunkSourceError::NotFound{}});
    }
    std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string>) override {
        return std::unexpected(ChunkSourceError{ChunkSourceError::NotFound{}});
    }
};

TEST(ChunkSourceSlot, EmptyUntilSetThenSharedAndReplaced) {
    ChunkSourceSlot slot;
    EXPECT_EQ(chunk_source(slot).error(), DownloadError(DownloadError::NotSignedIn{}));

    auto first = std::make_shared<NoSource>();
    set_chunk_source(slot, first);
    EXPECT_EQ(chunk_source(slot).value(), first);

    auto second = std::make_shared<NoSource>();
    set_chunk_source(slot, second);
    EXPECT_EQ(chunk_source(slot).value(), second);
    EXPECT_EQ(first.use_count(), 1);  // the slot let go of the previous source
}

}  // namespace
}  // namespace download

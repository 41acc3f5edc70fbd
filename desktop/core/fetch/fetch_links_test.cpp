// Chunk links: how they are asked for in batches, cached and expired, and none asked for once
// the job is paused or cancelled.
#include "fetch_testing/fetch_fixture.h"

#include "contracts/encoding.h"

namespace download::fetch::test {
namespace {

// Drives the fetch context's link cache directly, with a source that records each batch asked for
// and a clock set by hand. env() comes first in the cache tests, since it takes the digests that
// batches are filled from. link_for() may ask the source for a batch, while cached_link() shows
// whether a link is still held. The pause test goes through a whole fetch instead, where a cancel
// requested after a pause takes precedence.
TEST_F(FetchTest, PauseAndCancelStopBeforeAnyRequest) {
    const std::string digest = storage_.add(content_of(7, 100));
    control_.request_pause();
    EXPECT_EQ(fetch(digest, 100).error(), DownloadError(DownloadError::Paused{}));
    control_.request_cancel();
    EXPECT_EQ(fetch(digest, 100).error(), DownloadError(DownloadError::Cancelled{}));
    EXPECT_EQ(storage_.requests().size(), 0u);
}

TEST_F(FetchTest, BatchesHoldTheChunkInHandFirstAndSkipDoneAndCached) {
    std::vector<std::string> wanted;
    for (int i = 0; i < 600; ++i) {
        wanted.push_back(encoding::sha256_hex(encoding::as_bytes(std::to_string(i))));
    }
    env(wanted);
    for (int i = 0; i < 10; ++i) {
        context_->mark_done(wanted[i]);
    }
    // The batch is 300 followed by 10 to 264, that is 1 + 255 = 256 digests. So 400 needs a second
    // batch, which goes on at 265.
    ASSERT_TRUE(context_->link_for(wanted[300]));
    ASSERT_TRUE(context_->link_for(wanted[400]));  // not in the first batch
    ASSERT_EQ(source_->batches.size(), 2u);
    const auto& first = source_->batches[0];
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first[0], wanted[300]);
    EXPECT_EQ(first[1], wanted[10]);
    const auto& second = source_->batches[1];
    EXPECT_EQ(second[0], wanted[400]);
    EXPECT_EQ(second[1], wanted[265]);
    for (const auto& digest : second) {
        EXPECT_EQ(std::count(first.begin(), first.end(), digest), 0);
    }
    EXPECT_TRUE(context_->link_for(wanted[20]));  // cached: no third batch
    EXPECT_EQ(source_->batches.size(), 2u);
}

TEST_F(FetchTest, LinksExpireThirtySecondsEarly) {
    const std::string digest = encoding::sha256_hex(encoding::as_bytes("x"));
    source_->expires_at = "2026-01-01T00:01:00.250Z";  // 1767225660
    env({digest});
    // The clock counts milliseconds. The expiry loses its fraction and 30 s, 1767225660 - 30 =
    // 1767225630, and at that very second the link is no longer served.
    clock_->set(1767225600'000);
    ASSERT_TRUE(context_->link_for(digest));
    EXPECT_TRUE(context_->cached_link(digest));
    clock_->set(1767225629'000);
    EXPECT_TRUE(context_->cached_link(digest));
    clock_->set(1767225630'000);
    EXPECT_FALSE(context_->cached_link(digest));

    // An unreadable expiry gives the links 60 s; an expired one still serves its own request.
    source_->expires_at = "2026-01-01T00:00:00+01:00";
    // The clock still stands at 1767225630, so the 60 s run to 1767225690, with no 30 s taken off.
    ASSERT_TRUE(context_->link_for(digest));
    clock_->set(1767225689'000);
    EXPECT_TRUE(context_->cached_link(digest));
    clock_->set(1767225690'000);
    EXPECT_FALSE(context_->cached_link(digest));
    source_->expires_at = "2020-01-01T00:00:00Z";
    EXPECT_TRUE(context_->link_for(digest));
    EXPECT_FALSE(context_->cached_link(digest));
}

TEST(ParseExpiry, Forms) {
    // Only the form ending in Z is read, with an optional fraction that is dropped. A day up to 31
    // is accepted in a short month and rolls over, and second 60 becomes the next minute. The
    // epoch itself gives 0, which is distinct from no value.
    const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
        {"2026-01-01T00:00:00Z", 1767225600},
        {"2026-01-01T00:00:00.123Z", 1767225600},
        {"2026-01-01T00:00:00+01:00", std::nullopt},
        {"2026-02-31T00:00:00Z", 1772496000},  // 3 March 2026
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:00:60Z", 1767225660},
        {"2026-01-01T00:00:0Z", std::nullopt},
        {"2026-01-01 00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_expiry(text), expected) << text;
    }
}

}  // namespace
}  // namespace download::fetch::test

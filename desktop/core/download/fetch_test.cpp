// Chunk fetch against a real HTTPS server on loopback whose answers are scripted per chunk.
#include "fetch_test_support.h"

namespace download::fetch::test {
namespace {

// A scripted run of storage faults with what the fetch must make of it. `ranged` needs one entry
// for each of the `requests`.
struct FaultCase {
    const char* name;
    std::vector<Fault> script;
    const char* error_code;  // nullptr: the chunk is stored
    std::string error_message;
    std::size_t requests;
    std::chrono::milliseconds slept;
    std::vector<bool> ranged;  // which requests carried a Range header
};

TEST_F(FetchTest, ScriptedFaultsPerChunk) {
    // How the ranged flags read: after an early close the next request resumes. A 200 answer to it
    // is used as it comes, which makes two requests in all, while a wrong Content-Range or a 416
    // throws the part away and needs a third, unranged one. Overlong and corrupt bodies also
    // restart without a range, since their bytes can't be kept.
    const std::vector<FaultCase> cases = {
        {"resume after an early close", {Fault::early_close}, nullptr, "", 2, 500ms, {false, true}},
        {"200 to a ranged request restarts",
         {Fault::early_close, Fault::ignore_range},
         nullptr,
         "",
         2,
         500ms,
         {false, true}},
        {"bad Content-Range deletes the part",
         {Fault::early_close, Fault::bad_content_range},
         nullptr,
         "",
         3,
         1500ms,
         {false, true, false}},
        {"416 deletes the part",
         {Fault::early_close, Fault::range_416},
         nullptr,
         "",
         3,
         1500ms,
         {false, true, false}},
        {"a body longer than the chunk", {Fault::too_long}, nullptr, "", 2, 500ms, {false, false}},
        {"a flipped bit five times, then good", std::vector<Fault>(5, Fault::flip_bit), nullptr, "",
         6, 15500ms, std::vector<bool>(6, false)},
        {"a flipped bit six times", std::vector<Fault>(6, Fault::flip_bit), "chunk-corrupt", "", 6,
         15500ms, std::vector<bool>(6, false)},
        {"three refusals absorbed", std::vector<Fault>(3, Fault::refuse_403), nullptr, "", 4, 0ms,
         std::vector<bool>(4, false)},
        {"the fourth refusal fails", std::vector<Fault>(4, Fault::refuse_403), "server",
         "server 403 forbidden: the storage keeps refusing fresh links", 4, 0ms,
         std::vector<bool>(4, false)},
        {"refusals count across other failures",
         {Fault::refuse_403, Fault::busy_503, Fault::refuse_403, Fault::refuse_403,
          Fault::refuse_403},
         "server",
         "server 403 forbidden: the storage keeps refusing fresh links",
         5,
         500ms,
         std::vector<bool>(5, false)},
        {"503 five times, then good", std::vector<Fault>(5, Fault::busy_503), nullptr, "", 6,
         15500ms, std::vector<bool>(6, false)},
        {"503 six times", std::vector<Fault>(6, Fault::busy_503), "server", "", 6, 15500ms,
         std::vector<bool>(6, false)},
        {"404 is final", {Fault::missing_404}, "server", "", 1, 0ms, {false}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The fixture's folder descriptor is pointed at this case's folder before fetch hands it
        // to the environment.
        chunk_dir_ = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // 300000 bytes differ with n, so each case has its own digest and thereby its own script.
        const std::string bytes = content_of(++n, 300000);
        const std::string digest = storage_.add(bytes);
        storage_.script(digest, c.script);
        const auto before = storage_.requests().size();
        const auto slept_before = slept();
        tracker_.set_phase(download::ProgressPhase::downloading, 0, bytes.size());

        // fetch builds a new context for each case, and the is_done check below looks at that same
        // context.
        auto fetched = fetch(digest, bytes.size());

        if (c.error_code == nullptr) {
            ASSERT_TRUE(fetched) << fetched.error().message();
            EXPECT_EQ(read_file(dir / digest), bytes);
            // The part file must be gone once the chunk stands under its digest.
            EXPECT_FALSE(std::filesystem::exists(dir / part_name(digest)));
            EXPECT_TRUE(context_->is_done(digest));
            // Restarted and thrown-away bytes were taken back from the progress.
            EXPECT_EQ(tracker_.snapshot().bytesDone, bytes.size());
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().code(), c.error_code);
            if (!c.error_message.empty()) {
                EXPECT_EQ(fetched.error().message(), c.error_message);
            }
            EXPECT_FALSE(std::filesystem::exists(dir / digest));
        }
        const auto requests = storage_.requests();
        // Compared with ASSERT because requests[before + i] would run past the log if fewer
        // requests were made.
        ASSERT_EQ(requests.size() - before, c.requests);
        for (std::size_t i = 0; i < c.requests; ++i) {
            const auto& request = requests[before + i];
            EXPECT_EQ(request.has_header("Range"), c.ranged[i]) << "request " << i;
            EXPECT_EQ(request.header("User-Agent"), "TovrinLauncher/0.1.0");
            EXPECT_FALSE(request.has_header("Authorization"));
        }
        // The waits are those recorded by the sleeper, so the expected sum is exact and not a
        // measured time.
        EXPECT_EQ(slept() - slept_before, c.slept);
    }
}

TEST_F(FetchTest, FailuresNameNoUrl) {
    const std::string bytes = content_of(1, 1000);
    const std::string digest = storage_.add(bytes);
    // Six busy answers use up all the attempts; with five, the sixth request would find the script
    // empty and succeed.
    storage_.script(digest, std::vector<Fault>(6, Fault::busy_503));
    auto fetched = fetch(digest, bytes.size());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "server 503 storage: chunk " + digest);

    // A link answer without the chunk's link.
    const std::string other = storage_.add(content_of(2, 1000));
    // The source answers normally but leaves this digest out, so the failure carries status 200
    // and arises before the storage is asked.
    source_->unlinked.insert(other);
    fetched = fetch(other, 1000);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "server 200 missing-url: no link for chunk " + other);
}

TEST_F(FetchTest, PlainHttpIsRefusedAlsoAfterARedirect) {
    // The script holds a single redirect. A second attempt would meet an empty script and get the
    // whole chunk, so only one is allowed.
    retry_.attempts = 1;
    const std::string digest = storage_.add(content_of(8, 1000));
    storage_.script(digest, {Fault::redirect_http});
    auto redirected = fetch(digest, 1000);
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().code(), "network");
    EXPECT_EQ(redirected.error().message().find("signature"), std::string::npos);
    EXPECT_EQ(redirected.error().message().find("127.0.0.1"), std::string::npos);

    // A link that is plain http from the start never leaves the process.
    source_->plain_links = true;
    const auto before = storage_.requests().size();
    auto plain = fetch(storage_.add(content_of(9, 1000)), 1000);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code(), "network");
    EXPECT_EQ(storage_.requests().size(), before);
}

TEST_F(FetchTest, StallHitsTheReadTimeout) {
    // One attempt only, since the stall is scripted once and a retry would be served normally.
    retry_.attempts = 1;
    const std::string bytes = content_of(3, 200000);
    const std::string digest = storage_.add(bytes);
    storage_.script(digest, {Fault::stall});
    // The limit of 1 s must stay below the 3 s the storage sleeps, or the server would close the
    // connection before the client times out.
    auto fetched = fetch(digest, bytes.size(), 1s);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "network: timed out");
}

TEST_F(FetchTest, StoredChunksAndFullPartsNeedNoRequest) {
    const std::string stored = content_of(4, 5000);
    const std::string stored_digest = storage_.add(stored);
    // 21 bytes of wrong content under the name of a 5000 byte chunk: the fetch succeeds without a
    // request, so a file under the final name is taken as it is.
    write_file(temp_ / stored_digest, "not even checked here");
    EXPECT_TRUE(fetch(stored_digest, stored.size()));

    const std::string full = content_of(5, 5000);
    const std::string full_digest = storage_.add(full);
    // A part that already has the full length only needs to be moved to the final name.
    write_file(temp_ / part_name(full_digest), full);
    EXPECT_TRUE(fetch(full_digest, full.size()));
    EXPECT_EQ(read_file(temp_ / full_digest), full);

    // A part longer than the chunk is thrown away and the chunk fetched from byte 0.
    const std::string longer = content_of(6, 5000);
    const std::string longer_digest = storage_.add(longer);
    write_file(temp_ / part_name(longer_digest), longer + "x");
    EXPECT_TRUE(fetch(longer_digest, longer.size()));
    EXPECT_EQ(read_file(temp_ / longer_digest), longer);

    const auto requests = storage_.requests();
    // The one request belongs to the overlong part: 5001 bytes on disk for a chunk of 5000. It has
    // no Range header because the part was dropped first.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Range"));
}

TEST_F(FetchTest, PauseAndCancelStopBeforeAnyRequest) {
    const std::string digest = storage_.add(content_of(7, 100));
    control_.request_pause();
    EXPECT_EQ(fetch(digest, 100).error(), DownloadError(DownloadError::Paused{}));
    // The pause is not withdrawn before this, so the second result also shows that a cancel wins
    // over an earlier pause.
    control_.request_cancel();
    EXPECT_EQ(fetch(digest, 100).error(), DownloadError(DownloadError::Cancelled{}));
    EXPECT_EQ(storage_.requests().size(), 0u);
}

TEST_F(FetchTest, BatchesHoldTheChunkInHandFirstAndSkipDoneAndCached) {
    std::vector<std::string> wanted;
    for (int i = 0; i < 600; ++i) {
        wanted.push_back(sha256_hex(std::to_string(i)));
    }
    env(wanted);
    // Digests 0 to 9 count as done and must not take up room in any batch.
    for (int i = 0; i < 10; ++i) {
        context_->mark_done(wanted[i]);
    }
    ASSERT_TRUE(context_->link_for(wanted[300]));
    ASSERT_TRUE(context_->link_for(wanted[400]));  // not in the first batch
    ASSERT_EQ(source_->batches.size(), 2u);
    const auto& first = source_->batches[0];
    // A batch holds 256 digests: number 300, which was asked for, and then the first 255 open ones
    // in order, 10 to 264.
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first[0], wanted[300]);
    EXPECT_EQ(first[1], wanted[10]);
    const auto& second = source_->batches[1];
    EXPECT_EQ(second[0], wanted[400]);
    // 265 is the first digest the first batch did not reach. Number 300 has its link already, so
    // the second batch must not name it again.
    EXPECT_EQ(second[1], wanted[265]);
    for (const auto& digest : second) {
        EXPECT_EQ(std::count(first.begin(), first.end(), digest), 0);
    }
    // Number 20 came along in the first batch, so its link is at hand.
    EXPECT_TRUE(context_->link_for(wanted[20]));  // cached: no third batch
    EXPECT_EQ(source_->batches.size(), 2u);
}

TEST_F(FetchTest, LinksExpireThirtySecondsEarly) {
    const std::string digest = sha256_hex("x");
    source_->expires_at = "2026-01-01T00:01:00.250Z";  // 1767225660
    env({digest});
    // The fraction of the expiry is dropped, which gives 1767225660. Less 30 seconds, the link is
    // usable at 1767225629 and no longer at 1767225630.
    now_ = 1767225600;
    ASSERT_TRUE(context_->link_for(digest));
    EXPECT_TRUE(context_->cached_link(digest));
    now_ = 1767225629;
    EXPECT_TRUE(context_->cached_link(digest));
    now_ = 1767225630;
    EXPECT_FALSE(context_->cached_link(digest));

    // An unreadable expiry gives the links 60 s; an expired one still serves its own request.
    source_->expires_at = "2026-01-01T00:00:00+01:00";
    // The clock stands at 1767225630 here, so the 60 seconds end at 1767225690, with nothing
    // further taken off.
    ASSERT_TRUE(context_->link_for(digest));
    now_ = 1767225689;
    EXPECT_TRUE(context_->cached_link(digest));
    now_ = 1767225690;
    EXPECT_FALSE(context_->cached_link(digest));
    source_->expires_at = "2020-01-01T00:00:00Z";
    // link_for returns the link it has just been given even though its expiry is past, while
    // cached_link won't offer it again.
    EXPECT_TRUE(context_->link_for(digest));
    EXPECT_FALSE(context_->cached_link(digest));
}

TEST(ParseExpiry, Forms) {
    // Only the form ending in Z is read, and a fraction is dropped. A day past the end of its
    // month rolls over (31 February is 3 days past the 28th, so 3 March) and second 60 counts into
    // the next minute, but month 13 and hour 24 are refused. Times before 1970 have no unsigned
    // value and give nothing.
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

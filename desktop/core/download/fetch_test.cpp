// Chunk fetch against a real HTTPS server on loopback whose answers are scripted per chunk.
#include "download/fetch.h"

#include <fcntl.h>

#include <deque>
#include <map>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "download/file_io.h"
#include "recording_sink.h"
#include "testing/https_server.h"
#include "testing/recording_sleeper.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace download::fetch {
namespace {

using namespace std::chrono_literals;
using core::testing::HttpsServer;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

enum class Fault {
    none,
    early_close,        // half the body, then the connection closes
    ignore_range,       // 200 with the whole chunk even to a ranged request
    bad_content_range,  // 206 whose Content-Range starts at 0
    range_416,
    refuse_403,
    busy_503,
    missing_404,
    flip_bit,
    too_long,
    stall,  // half the body, then nothing
};

std::string content_of(int n, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(n) * 7) & 0xff);
    }
    return bytes;
}

// The storage: chunk bodies under /c/{digest}, each with a script of faults for its next
// requests.
class Storage {
  public:
    Storage() : server_([this](const auto& req, auto& res) { serve(req, res); }) {}

    std::string add(const std::string& bytes) {
        const std::string digest = sha256_hex(bytes);
        std::lock_guard lock(mutex_);
        chunks_[digest] = bytes;
        return digest;
    }
    void script(const std::string& digest, std::vector<Fault> faults) {
        std::lock_guard lock(mutex_);
        scripts_[digest] = std::deque<Fault>(faults.begin(), faults.end());
    }
    std::string url(const std::string& digest) const { return server_.base_url() + "/c/" + digest; }
    std::vector<core::testing::RecordedRequest> requests() const { return server_.requests(); }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::string digest = req.path.substr(3);
        std::string body;
        Fault fault = Fault::none;
        {
            std::lock_guard lock(mutex_);
            if (!chunks_.contains(digest)) {
                res.status = 404;
                return;
            }
            body = chunks_[digest];
            auto& script = scripts_[digest];
            if (!script.empty()) {
                fault = script.front();
                script.pop_front();
            }
        }
        std::size_t from = 0;
        if (req.has_header("Range")) {
            from = std::stoul(req.get_header_value("Range").substr(6));
        }
        const std::string range = "bytes " + std::to_string(from) + "-" +
                                  std::to_string(body.size() - 1) + "/" +
                                  std::to_string(body.size());
        switch (fault) {
            case Fault::none:
                if (from > 0) {
                    return send(res, 206, range, body.substr(from), Body::whole);
                }
                return send(res, 200, "", body, Body::whole);
            case Fault::early_close:
                return send(res, from > 0 ? 206 : 200, from > 0 ? range : "", body.substr(from),
                            Body::half_then_close);
            case Fault::stall:
                return send(res, 200, "", body, Body::stall);
            case Fault::ignore_range:
                return send(res, 200, "", body, Body::whole);
            case Fault::bad_content_range:
                return send(res, 206, "bytes 0-1/2", body.substr(from), Body::whole);
            case Fault::range_416:
                res.status = 416;
                return;
            case Fault::refuse_403:
                res.status = 403;
                return;
            case Fault::busy_503:
                res.status = 503;
                return;
            case Fault::missing_404:
                res.status = 404;
                return;
            case Fault::flip_bit:
                body[body.size() / 3] ^= 0x10;
                return send(res, 200, "", body, Body::whole);
            case Fault::too_long:
                return send(res, 200, "", body + "extra", Body::whole);
        }
    }

    enum class Body { whole, half_then_close, stall };

    // Chunked, so that the server library leaves ranges to the script.
    static void send(httplib::Response& res, int status, const std::string& content_range,
                     std::string bytes, Body body) {
        res.status = status;
        if (!content_range.empty()) {
            res.set_header("Content-Range", content_range);
        }
        res.set_chunked_content_provider(
            "application/octet-stream",
            [bytes = std::move(bytes), body](std::size_t offset, httplib::DataSink& sink) {
                if (body == Body::stall) {
                    std::this_thread::sleep_for(3s);
                    return false;
                }
                if (offset > 0) {
                    return false;  // only after half the body
                }
                const std::size_t length = body == Body::whole ? bytes.size() : bytes.size() / 2;
                sink.write(bytes.data(), length);
                if (body == Body::whole) {
                    sink.done();
                }
                return true;
            });
    }

    HttpsServer server_;
    std::mutex mutex_;
    std::map<std::string, std::string> chunks_;
    std::map<std::string, std::deque<Fault>> scripts_;
};

// A chunk source that hands out links to the storage and records every batch.
class LinkSource final : public ChunkSource {
  public:
    explicit LinkSource(Storage& storage) : storage_(storage) {}

    std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override {
        return std::unexpected(ChunkSourceError(ChunkSourceError::NotFound{}));
    }
    std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string> sha256s) override {
        std::lock_guard lock(mutex_);
        batches.emplace_back(sha256s.begin(), sha256s.end());
        api::ChunkUrlsResponse answer;
        answer.expiresAt = expires_at;
        for (const auto& digest : sha256s) {
            if (!unlinked.contains(digest)) {
                answer.urls[digest] = storage_.url(digest);
            }
        }
        return answer;
    }

    std::mutex mutex_;
    std::vector<std::vector<std::string>> batches;
    std::set<std::string> unlinked;
    std::string expires_at = "2100-01-01T00:00:00Z";

  private:
    Storage& storage_;
};

class FetchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { core::testing::trust_test_ca(); }

    FetchTest()
        : source_(std::make_shared<LinkSource>(storage_)),
          limiter_(0, steady_clock(), net::system_sleeper()),
          tracker_(std::make_shared<test::RecordingSink>(), "star-fox-2", "b1"),
          chunk_dir_(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    // A context wanting `digests` and an environment over it, with a storage client whose read
    // timeout is `stall_limit`.
    FetchEnv env(std::vector<std::string> digests, std::chrono::seconds stall_limit = 60s) {
        context_ = std::make_unique<FetchContext>(source_, "b1", std::move(digests),
                                                  [this] { return now_.load(); });
        StorageOptions options;
        options.low_speed_time = stall_limit;
        return FetchEnv{*http_client(options), limiter_, retry_,   *context_,
                        chunk_dir_.get(),      control_, tracker_, sleeper_};
    }

    std::expected<void, DownloadError> fetch(const std::string& digest, std::uint64_t size,
                                             std::chrono::seconds stall_limit = 60s) {
        FetchEnv e = env({digest}, stall_limit);
        StorageSession session(e.client);
        return fetch_chunk(e, session, digest, size);
    }

    std::chrono::nanoseconds slept() const {
        const auto waits = sleeper_.waits();
        return std::accumulate(waits.begin(), waits.end(), std::chrono::nanoseconds{});
    }

    TempDir temp_;
    Storage storage_;
    std::shared_ptr<LinkSource> source_;
    BandwidthLimiter limiter_;
    RetryPolicy retry_;
    JobControl control_;
    ProgressTracker tracker_;
    core::testing::RecordingSleeper sleeper_;
    UniqueFd chunk_dir_;
    std::atomic<std::uint64_t> now_{1767225600};
    std::unique_ptr<FetchContext> context_;
};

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
        chunk_dir_ = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string bytes = content_of(++n, 300000);
        const std::string digest = storage_.add(bytes);
        storage_.script(digest, c.script);
        const auto before = storage_.requests().size();
        const auto slept_before = slept();

        auto fetched = fetch(digest, bytes.size());

        if (c.error_code == nullptr) {
            ASSERT_TRUE(fetched) << fetched.error().message();
            EXPECT_EQ(read_file(dir / digest), bytes);
            EXPECT_FALSE(std::filesystem::exists(dir / part_name(digest)));
            EXPECT_TRUE(context_->is_done(digest));
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().code(), c.error_code);
            if (!c.error_message.empty()) {
                EXPECT_EQ(fetched.error().message(), c.error_message);
            }
            EXPECT_FALSE(std::filesystem::exists(dir / digest));
        }
        const auto requests = storage_.requests();
        ASSERT_EQ(requests.size() - before, c.requests);
        for (std::size_t i = 0; i < c.requests; ++i) {
            const auto& request = requests[before + i];
            EXPECT_EQ(request.has_header("Range"), c.ranged[i]) << "request " << i;
            EXPECT_EQ(request.header("User-Agent"), "TovrinLauncher/0.1.0");
            EXPECT_FALSE(request.has_header("Authorization"));
        }
        EXPECT_EQ(slept() - slept_before, c.slept);
    }
}

TEST_F(FetchTest, FailuresNameNoUrl) {
    const std::string bytes = content_of(1, 1000);
    const std::string digest = storage_.add(bytes);
    storage_.script(digest, std::vector<Fault>(6, Fault::busy_503));
    auto fetched = fetch(digest, bytes.size());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "server 503 storage: chunk " + digest);

    // A link answer without the chunk's link.
    const std::string other = storage_.add(content_of(2, 1000));
    source_->unlinked.insert(other);
    fetched = fetch(other, 1000);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "server 200 missing-url: no link for chunk " + other);
}

TEST_F(FetchTest, StallHitsTheReadTimeout) {
    retry_.attempts = 1;
    const std::string bytes = content_of(3, 200000);
    const std::string digest = storage_.add(bytes);
    storage_.script(digest, {Fault::stall});
    auto fetched = fetch(digest, bytes.size(), 1s);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "network: timed out");
}

TEST_F(FetchTest, StoredChunksAndFullPartsNeedNoRequest) {
    const std::string stored = content_of(4, 5000);
    const std::string stored_digest = storage_.add(stored);
    write_file(temp_ / stored_digest, "not even checked here");
    EXPECT_TRUE(fetch(stored_digest, stored.size()));

    const std::string full = content_of(5, 5000);
    const std::string full_digest = storage_.add(full);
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
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Range"));
}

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
        wanted.push_back(sha256_hex(std::to_string(i)));
    }
    env(wanted);
    for (int i = 0; i < 10; ++i) {
        context_->mark_done(wanted[i]);
    }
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
    const std::string digest = sha256_hex("x");
    source_->expires_at = "2026-01-01T00:01:00.250Z";  // 1767225660
    env({digest});
    now_ = 1767225600;
    ASSERT_TRUE(context_->link_for(digest));
    EXPECT_TRUE(context_->cached_link(digest));
    now_ = 1767225629;
    EXPECT_TRUE(context_->cached_link(digest));
    now_ = 1767225630;
    EXPECT_FALSE(context_->cached_link(digest));

    // An unreadable expiry gives the links 60 s; an expired one still serves its own request.
    source_->expires_at = "2026-01-01T00:00:00+01:00";
    ASSERT_TRUE(context_->link_for(digest));
    now_ = 1767225689;
    EXPECT_TRUE(context_->cached_link(digest));
    now_ = 1767225690;
    EXPECT_FALSE(context_->cached_link(digest));
    source_->expires_at = "2020-01-01T00:00:00Z";
    EXPECT_TRUE(context_->link_for(digest));
    EXPECT_FALSE(context_->cached_link(digest));
}

TEST(ParseExpiry, Forms) {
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

TEST_F(FetchTest, FetchAllDownloadsOnManyThreadsAndStopsAtTheFirstFailure) {
    std::vector<std::pair<std::string, std::uint64_t>> chunks;
    std::vector<std::string> digests;
    for (int i = 0; i < 40; ++i) {
        const std::string bytes = content_of(100 + i, 20000 + static_cast<std::size_t>(i));
        chunks.emplace_back(storage_.add(bytes), bytes.size());
        digests.push_back(chunks.back().first);
    }
    FetchEnv e = env(digests);
    ASSERT_TRUE(fetch_all(e, chunks, 8));
    for (const auto& [digest, size] : chunks) {
        EXPECT_EQ(std::filesystem::file_size(temp_ / digest), size);
    }
    // Fewer batches than chunks: links come 256 at a time.
    EXPECT_LE(source_->batches.size(), 8u);

    TempDir other;
    chunk_dir_ = UniqueFd(::open(other.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    storage_.script(chunks[5].first, {Fault::missing_404});
    FetchEnv again = env(digests);
    auto failed = fetch_all(again, chunks, 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "server 404 storage: chunk " + chunks[5].first);
}

}  // namespace
}  // namespace download::fetch

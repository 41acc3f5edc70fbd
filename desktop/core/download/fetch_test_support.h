// For the fetch tests: a loopback HTTPS storage whose answers are scripted per chunk, a chunk
// source that hands out links into it, and a fixture with a fetch environment over both.
#pragma once

#include <fcntl.h>

#include <deque>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download/fetch.h"
#include "download/file_io.h"
#include "recording_sink.h"
#include "testing/https_server.h"
#include "testing/recording_sleeper.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace download::fetch::test {

using namespace std::chrono_literals;
using core::testing::DataSink;
using core::testing::HttpsServer;
using core::testing::read_file;
using core::testing::Request;
using core::testing::Response;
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
    stall,          // half the body, then nothing
    redirect_http,  // a redirect to plain http
};

// Repeatable bytes without a random source: n = 1 starts 7, 38, 69. The step of 31 makes
// neighbouring bytes differ, so a body joined at a wrong offset rarely matches, and n shifts the
// whole pattern so that numbers from 0 to 255 give different chunks of the same size.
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

    // The returned digest is the key for everything else: the script, the link and the file name
    // of the stored chunk.
    std::string add(const std::string& bytes) {
        const std::string digest = sha256_hex(bytes);
        std::lock_guard lock(mutex_);
        chunks_[digest] = bytes;
        return digest;
    }
    // Replaces what is left of an earlier script for this chunk.
    void script(const std::string& digest, std::vector<Fault> faults) {
        std::lock_guard lock(mutex_);
        scripts_[digest] = std::deque<Fault>(faults.begin(), faults.end());
    }
    std::string url(const std::string& digest) const { return server_.base_url() + "/c/" + digest; }
    std::vector<Request> requests() const { return server_.requests(); }

  private:
    // Answers one request. It uses up one fault of the chunk's script, and once the script is
    // empty the chunk is served properly, so a script of n faults affects exactly the next n
    // requests. A digest that was never added gets a 404.
    void serve(const Request& req, Response& res) {
        // Cuts the leading "/c/" off the path that url() built.
        const std::string digest = req.path.substr(3);
        std::string body;
        Fault fault = Fault::none;
        {
            // The lock covers only the lookup. The body is copied out, so a fault can alter it
            // without touching the stored chunk.
            std::lock_guard lock(mutex_);
            if (!chunks_.contains(digest)) {
                res.status = 404;
                return;
            }
            body = chunks_[digest];
            // For a chunk without a script this creates an empty one, which leaves the fault at
            // none.
            auto& script = scripts_[digest];
            if (!script.empty()) {
                fault = script.front();
                script.pop_front();
            }
        }
        std::size_t from = 0;
        if (req.has_header("Range")) {
            // Skips "bytes=", and stoul stops at the dash: "bytes=150000-" gives 150000.
            from = std::stoul(req.header("Range").substr(6));
        }
        // Both ends are inclusive, hence the - 1: from 150000 of 300000 bytes it reads "bytes
        // 150000-299999/300000".
        const std::string range = "bytes " + std::to_string(from) + "-" +
                                  std::to_string(body.size() - 1) + "/" +
                                  std::to_string(body.size());
        switch (fault) {
            case Fault::none:
                if (from > 0) {
                    return send(res, 206, range, body.substr(from), Body::whole);
                }
                return send(res, 200, "", body, Body::whole);
            // Sends half of what was asked for: 150000 of 300000 bytes at first, then half of the
            // rest if the resumed request is cut off as well.
            case Fault::early_close:
                return send(res, from > 0 ? 206 : 200, from > 0 ? range : "", body.substr(from),
                            Body::half_then_close);
            case Fault::stall:
                return send(res, 200, "", body, Body::stall);
            case Fault::ignore_range:
                return send(res, 200, "", body, Body::whole);
            case Fault::bad_content_range:
                // The range is fixed, so it disagrees with the request whenever that resumed past
                // byte 0, although the body itself starts at the right place.
                return send(res, 206, "bytes 0-1/2", body.substr(from), Body::whole);
            case Fault::range_416:
                res.status = 416;
                return;
            case Fault::redirect_http:
                res.status = 302;
                // The query gives the tests something to search for when they check that error
                // messages don't repeat a link.
                res.set_header("Location", "http://127.0.0.1:9/c/" + digest + "?signature=secret");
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
                // Changes one bit and keeps the length (byte 100000 of 300000), so only the digest
                // can show the damage.
                body[body.size() / 3] ^= 0x10;
                return send(res, 200, "", body, Body::whole);
            case Fault::too_long:
                // Five bytes too many. A chunked answer states no length up front, so the client
                // finds out only while reading.
                return send(res, 200, "", body + "extra", Body::whole);
        }
    }

    // How the provider in send ends the body: completely, cut off after half, or by keeping the
    // client waiting.
    enum class Body { whole, half_then_close, stall };

    // Chunked, so that the server library leaves ranges to the script.
    static void send(Response& res, int status, const std::string& content_range, std::string bytes,
                     Body body) {
        res.status = status;
        if (!content_range.empty()) {
            res.set_header("Content-Range", content_range);
        }
        res.set_chunked_content_provider(
            "application/octet-stream",
            [bytes = std::move(bytes), body](std::size_t offset, DataSink& sink) {
                // Nothing is written before the sleep, so the client sees an open connection
                // without body data. Returning false then ends the answer.
                if (body == Body::stall) {
                    std::this_thread::sleep_for(3s);
                    return false;
                }
                // The provider is called again with the offset reached so far. A whole body has
                // already called done(), so only the half body gets here, and false breaks the
                // connection off without a proper end.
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
    // Guards the chunks and scripts, which the test thread fills while the server's threads read
    // them.
    std::mutex mutex_;
    std::map<std::string, std::string> chunks_;
    std::map<std::string, std::deque<Fault>> scripts_;
};

// A chunk source that hands out links to the storage and records every batch.
class LinkSource final : public ChunkSource {
  public:
    // Keeps a reference, so the storage has to outlive the source.
    explicit LinkSource(Storage& storage) : storage_(storage) {}

    std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override {
        // Fetching a chunk starts from a known digest, so the tests have no use for a build here.
        return std::unexpected(ChunkSourceError(ChunkSourceError::NotFound{}));
    }
    std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string> sha256s) override {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is put together, so digests that get no link still show up in
        // the batch.
        batches.emplace_back(sha256s.begin(), sha256s.end());
        api::ChunkUrlsResponse answer;
        answer.expiresAt = expires_at;
        for (const auto& digest : sha256s) {
            if (!unlinked.contains(digest)) {
                std::string url = storage_.url(digest);
                if (plain_links) {
                    // Replaces the five letters of "https" and leaves the rest of the link as it
                    // was.
                    url.replace(0, 5, "http");
                }
                answer.urls[digest] = url;
            }
        }
        return answer;
    }

    std::mutex mutex_;
    // The tests read and set these fields directly, between calls: `batches` shows what was asked
    // for, the others shape the next answers.
    std::vector<std::vector<std::string>> batches;
    std::set<std::string> unlinked;
    bool plain_links = false;
    // Far beyond the fixture's clock, so links run out only in tests that set another expiry.
    std::string expires_at = "2100-01-01T00:00:00Z";

  private:
    Storage& storage_;
};

class FetchTest : public ::testing::Test {
  protected:
    // Runs once before the first test, so that the clients made later accept the loopback server's
    // certificate.
    static void SetUpTestSuite() { core::testing::trust_test_ca(); }

    FetchTest()
        : source_(std::make_shared<LinkSource>(storage_)),
          limiter_(0, steady_clock(), net::system_sleeper()),
          tracker_(std::make_shared<download::test::RecordingSink>(), "star-fox-2", "b1"),
          chunk_dir_(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    // A context wanting `digests` and an environment over it, with a storage client whose read
    // timeout is `stall_limit`.
    FetchEnv env(std::vector<std::string> digests, std::chrono::seconds stall_limit = 60s) {
        // Replaces the context, so done marks and cached links start afresh. The environment works
        // on *context_, so one returned by an earlier call must not be used after this.
        context_ = std::make_unique<FetchContext>(source_, "b1", std::move(digests),
                                                  [this] { return now_.load(); });
        StorageOptions options;
        options.low_speed_time = stall_limit;
        // The client is chosen by the options, while the limiter, retry policy, control, tracker
        // and sleeper are the fixture's own. A test can therefore change `retry_` or `control_`
        // before it calls fetch.
        return FetchEnv{*http_client(options), limiter_, retry_,   *context_,
                        chunk_dir_.get(),      control_, tracker_, sleeper_};
    }

    // Fetches a single chunk with a new context and a new session. Files in the folder, scripts,
    // the request log, pause or cancel requests and recorded waits carry over from one call to the
    // next.
    std::expected<void, DownloadError> fetch(const std::string& digest, std::uint64_t size,
                                             std::chrono::seconds stall_limit = 60s) {
        FetchEnv e = env({digest}, stall_limit);
        StorageSession session(e.client);
        return fetch_chunk(e, session, digest, size);
    }

    // Adds up all waits since the fixture was made; a test with several fetches has to compare
    // before and after.
    std::chrono::nanoseconds slept() const {
        const auto waits = sleeper_.waits();
        return std::accumulate(waits.begin(), waits.end(), std::chrono::nanoseconds{});
    }

    // The order of these members matters: the constructor opens chunk_dir_ from temp_ and builds
    // source_ on storage_, so both must be declared before their users.
    TempDir temp_;
    Storage storage_;
    std::shared_ptr<LinkSource> source_;
    BandwidthLimiter limiter_;
    RetryPolicy retry_;
    JobControl control_;
    ProgressTracker tracker_;
    core::testing::RecordingSleeper sleeper_;
    UniqueFd chunk_dir_;
    // The context's clock in seconds, 2026-01-01T00:00:00Z to begin with. It moves only when a
    // test sets it, which makes expiry checks exact to the second.
    std::atomic<std::uint64_t> now_{1767225600};
    std::unique_ptr<FetchContext> context_;
};

}  // namespace download::fetch::test

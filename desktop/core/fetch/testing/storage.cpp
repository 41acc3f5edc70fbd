// The fetch tests' scripted storage and link source, compiled once.
#include "fetch_testing/storage.h"

#include <thread>

#include "contracts/encoding.h"

namespace download::fetch::test {

using namespace std::chrono_literals;
using core::testing::DataSink;
using core::testing::Response;

// Serves chunks by digest from a loopback server and misbehaves on request. A test adds bytes,
// scripts faults for the returned digest and fetches through links from `LinkSource`. A request
// for a known chunk takes the next fault from its script, and `serve` turns that into a status,
// headers and a body mode for `send`. Server threads and the test share the maps, so `mutex_`
// guards them.
std::string content_of(int n, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // For n = 1 the bytes run 7, 38, 69 and so on, wrapping at 256. Two values of `n` differ
        // at every position unless they are a multiple of 256 apart.
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(n) * 7) & 0xff);
    }
    return bytes;
}

namespace {

enum class Body { whole, half_then_close, stall };

// Chunked, so that the server library leaves ranges to the script.
void send(Response& res, int status, const std::string& content_range, std::string bytes,
          Body body) {
    res.status = status;
    if (!content_range.empty()) {
        res.set_header("Content-Range", content_range);
    }
    res.set_chunked_content_provider(
        "application/octet-stream",
        [bytes = std::move(bytes), body](std::size_t offset, DataSink& sink) {
            // No body byte is written in this mode, so a client meant to notice the stall needs a
            // limit below three seconds.
            if (body == Body::stall) {
                std::this_thread::sleep_for(3s);
                return false;
            }
            // With 10 bytes in half mode, the first call writes 5 and returns true; the next comes
            // with offset 5 and fails, which breaks the answer off.
            if (offset > 0) {
                return false;  // only after half the body
            }
            const std::size_t length = body == Body::whole ? bytes.size() : bytes.size() / 2;
            sink.write(bytes.data(), length);
            if (body == Body::whole) {
                // Marks the proper end of a chunked body. Half mode leaves it out, so the client
                // can tell that the body is incomplete.
                sink.done();
            }
            return true;
        });
}

}  // namespace

// The handler uses the maps and the mutex, which are built before the server because they are
// declared ahead of it.
Storage::Storage() : server_([this](const auto& req, auto& res) { serve(req, res); }) {}
Storage::~Storage() = default;

std::string Storage::add(const std::string& bytes) {
    // The key is the hash of the content, so adding the same bytes twice keeps one chunk.
    const std::string digest = encoding::sha256_hex(encoding::as_bytes(bytes));
    std::lock_guard lock(mutex_);
    chunks_[digest] = bytes;
    return digest;
}

void Storage::script(const std::string& digest, std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was left of an earlier script. Once the faults are used up, requests are
    // answered normally.
    scripts_[digest] = std::deque<Fault>(faults.begin(), faults.end());
}

std::string Storage::url(const std::string& digest) const {
    return server_.base_url() + "/c/" + digest;
}

std::vector<Request> Storage::requests() const {
    return server_.requests();
}

void Storage::serve(const Request& req, Response& res) {
    // Drops the "/c/" prefix that `url` puts in front of the digest.
    const std::string digest = req.path.substr(3);
    std::string body;
    Fault fault = Fault::none;
    {
        std::lock_guard lock(mutex_);
        if (!chunks_.contains(digest)) {
            res.status = 404;
            return;
        }
        // Body and fault are taken out under the lock and sent after it, so a stalled answer does
        // not hold up other requests.
        body = chunks_[digest];
        auto& script = scripts_[digest];
        if (!script.empty()) {
            fault = script.front();
            script.pop_front();
        }
    }
    std::size_t from = 0;
    if (req.has_header("Range")) {
        // "bytes=4096-" loses its first six characters, and the parse of "4096-" stops at the
        // dash, giving 4096.
        from = std::stoul(req.header("Range").substr(6));
    }
    // For 10 bytes from offset 4 this reads "bytes 4-9/10"; the end is inclusive.
    const std::string range = "bytes " + std::to_string(from) + "-" +
                              std::to_string(body.size() - 1) + "/" + std::to_string(body.size());
    switch (fault) {
        case Fault::none:
            if (from > 0) {
                return send(res, 206, range, body.substr(from), Body::whole);
            }
            return send(res, 200, "", body, Body::whole);
        case Fault::early_close:
            // Half of what remains is sent: from offset 4 of 10 bytes, 3 of the 6. Repeated early
            // closes therefore still make progress.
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
        case Fault::redirect_http:
            res.status = 302;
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
            // Changes this request's copy, not the stored chunk, so a retry can succeed. The
            // length stays right, which leaves the digest to reveal the damage.
            body[body.size() / 3] ^= 0x10;
            return send(res, 200, "", body, Body::whole);
        case Fault::too_long:
            return send(res, 200, "", body + "extra", Body::whole);
    }
}

LinkSource::LinkSource(Storage& storage) : storage_(storage) {}
LinkSource::~LinkSource() = default;

std::expected<api::CurrentBuildResponse, ChunkSourceError> LinkSource::current_build(
    std::string_view, contracts::Platform, contracts::GameChannel) {
    return std::unexpected(ChunkSourceError(ChunkSourceError::NotFound{}));
}

std::expected<api::ChunkUrlsResponse, ChunkSourceError> LinkSource::chunk_urls(
    std::string_view, std::span<const std::string> sha256s) {
    std::lock_guard lock(mutex_);
    // Recorded before the filtering below, so a digest without a link still shows up in the batch.
    batches.emplace_back(sha256s.begin(), sha256s.end());
    api::ChunkUrlsResponse answer;
    answer.expiresAt = expires_at;
    for (const auto& digest : sha256s) {
        // An unlinked digest is simply absent from the answer, which is still a success.
        if (!unlinked.contains(digest)) {
            std::string url = storage_.url(digest);
            if (plain_links) {
                // Replaces the five letters of "https" and leaves the rest of the address as it
                // was.
                url.replace(0, 5, "http");
            }
            answer.urls[digest] = url;
        }
    }
    return answer;
}

}  // namespace download::fetch::test

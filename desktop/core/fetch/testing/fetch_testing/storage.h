// For the fetch tests: a loopback HTTPS storage whose answers are scripted per chunk, and a
// chunk source that hands out links into it. The code lives in storage.cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/chunk_source.h"
#include "testing/https_server.h"

namespace download::fetch::test {

using core::testing::Request;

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

// `size` bytes that differ with `n`.
std::string content_of(int n, std::size_t size);

// The storage: chunk bodies under /c/{digest}, each with a script of faults for its next
// requests.
class Storage {
  public:
    Storage();
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    std::string add(const std::string& bytes);
    void script(const std::string& digest, std::vector<Fault> faults);
    std::string url(const std::string& digest) const;
    std::vector<Request> requests() const;

  private:
    void serve(const Request& req, core::testing::Response& res);

    std::mutex mutex_;
    std::map<std::string, std::string> chunks_;
    std::map<std::string, std::deque<Fault>> scripts_;
    // Last: it stops first, so that no request it still serves reads the chunks after they go.
    core::testing::HttpsServer server_;
};

// A chunk source that hands out links to the storage and records every batch.
class LinkSource final : public ChunkSource {
  public:
    explicit LinkSource(Storage& storage);
    ~LinkSource() override;

    std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override;
    std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string> sha256s) override;

    std::mutex mutex_;
    std::vector<std::vector<std::string>> batches;
    std::set<std::string> unlinked;
    bool plain_links = false;
    std::string expires_at = "2100-01-01T00:00:00Z";

  private:
    Storage& storage_;
};

}  // namespace download::fetch::test

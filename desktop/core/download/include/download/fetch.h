// Chunk fetch: the per-job link cache (`FetchContext`), one attempt and the retried fetch of a
// chunk into the job's chunk folder with ranged resume and SHA-256 verification, and the
// download of many chunks on a fixed number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "download/bandwidth.h"
#include "download/chunk_source.h"
#include "download/control.h"
#include "download/error.h"
#include "download/file_io.h"
#include "download/progress.h"
#include "download/storage.h"
#include "net/sleeper.h"

namespace download {

// The environment of one install, update or repair run.
struct JobEnv {
    std::filesystem::path game;
    std::shared_ptr<ChunkSource> source;
    std::shared_ptr<const fetch::StorageClient> client;
    BandwidthLimiter& limiter;
    RetryPolicy retry;
    const JobControl& control;
    ProgressTracker& tracker;
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_space;
    std::uint32_t connections = 1;
    std::shared_ptr<net::Sleeper> sleeper = net::system_sleeper();
    // Unix seconds, for link expiry; the system clock when empty.
    std::function<std::uint64_t()> unix_now;
};

namespace fetch {

// Unix seconds now; 0 when the clock is before 1970.
std::uint64_t system_unix_now();

class FetchContext {
  public:
    FetchContext(std::shared_ptr<ChunkSource> source, std::string build_id,
                 std::vector<std::string> wanted, std::function<std::uint64_t()> unix_now = {});
    FetchContext(const FetchContext&) = delete;
    FetchContext& operator=(const FetchContext&) = delete;

    std::optional<std::string> cached_link(const std::string& digest) const;
    void forget_link(const std::string& digest);
    void mark_done(const std::string& digest);
    bool is_done(const std::string& digest) const;
    // A link from the cache, or from a new batch request (one at a time per job).
    std::expected<std::string, DownloadError> link_for(const std::string& digest);

  private:
    struct Link {
        std::string url;
        std::uint64_t expiry = 0;
    };
    std::optional<std::string> cached_locked(const std::string& digest) const;

    const std::shared_ptr<ChunkSource> source_;
    const std::string build_id_;
    const std::function<std::uint64_t()> unix_now_;

    // Lock order: done, then wanted, then links; none is held across a wait.
    mutable std::mutex done_mutex_;
    std::unordered_set<std::string> done_;
    std::mutex wanted_mutex_;
    const std::vector<std::string> wanted_;
    std::size_t done_prefix_ = 0;  // wanted[0, done_prefix_) are all done
    mutable std::mutex links_mutex_;
    std::unordered_map<std::string, Link> links_;
    // Held across the link request itself.
    std::mutex refresh_mutex_;
};

// What one fetch borrows from its run.
struct FetchEnv {
    std::shared_ptr<const StorageClient> client;
    BandwidthLimiter& limiter;
    const RetryPolicy& retry;
    FetchContext& context;
    int chunk_dir = -1;  // the open chunk folder
    const JobControl& control;
    ProgressTracker& progress;
    net::Sleeper& sleeper;
    // Set when a sibling download failed: the fetch gives up at its next wait.
    const std::atomic<bool>* abandon = nullptr;
};

enum class Outcome { stored, refused, transient, final };

struct Attempt {
    Outcome outcome = Outcome::stored;
    std::optional<DownloadError> error;  // for transient and final
};

// One attempt to bring the chunk into the chunk folder.
Attempt fetch_once(const FetchEnv& env, StorageSession& session, const std::string& digest,
                   std::uint64_t size);
// Attempts with backoff until stored, refused four times, or failed for good.
std::expected<void, DownloadError> fetch_chunk(const FetchEnv& env, StorageSession& session,
                                               const std::string& digest, std::uint64_t size);
// Downloads the chunks on `connections` threads (at least 1, at most 32), each with its own
// session. The first failure stops the rest; every thread has ended when this returns.
std::expected<void, DownloadError> fetch_all(
    const FetchEnv& env, const std::vector<std::pair<std::string, std::uint64_t>>& chunks,
    std::uint32_t connections);

// The production storage client; should it fail to build, the run fails with "HTTP client".
std::expected<std::shared_ptr<const StorageClient>, DownloadError> http_client(
    StorageOptions options = {});

std::optional<std::uint64_t> parse_expiry(std::string_view text);
// The SHA-256 of an open file from its current position to the end, in 256 KiB blocks; the
// descriptor is closed.
std::expected<std::string, std::error_code> sha256_file(UniqueFd file);
// The length of the chunk's part file without following a link; 0 when absent or unreadable.
std::uint64_t part_len(int chunk_dir, const std::string& digest);
std::string part_name(const std::string& digest);

// Whether the chunk file exists as a regular file (a link does not count).
bool chunk_stored(int chunk_dir, const std::string& digest);

}  // namespace fetch
}  // namespace download

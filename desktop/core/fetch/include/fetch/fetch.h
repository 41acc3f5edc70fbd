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

#include "common/clock.h"
#include "fetch/bandwidth.h"
#include "fetch/chunk_source.h"
#include "fetch/control.h"
#include "fetch/error.h"
#include "fetch/progress.h"
#include "fetch/resume_log.h"
#include "fetch/storage.h"
#include "files/unique_fd.h"
#include "net/sleeper.h"

namespace encoding {
class Sha256;
}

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
    // Wall time, for link expiry; the system clock when empty.
    std::shared_ptr<const core::Clock> clock;
};

namespace fetch {

class FetchContext {
  public:
    FetchContext(std::shared_ptr<ChunkSource> source, std::string build_id,
                 std::vector<std::string> wanted, std::shared_ptr<const core::Clock> clock = {});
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
    // Unix seconds; 0 before 1970.
    std::uint64_t unix_now() const;

    const std::shared_ptr<ChunkSource> source_;
    const std::string build_id_;
    const std::shared_ptr<const core::Clock> clock_;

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

// Where the bytes of one chunk go while it is fetched: a part file in the chunk folder, or its
// place in a staged file. The fetch appends, hashes what is there on a resume, and commits once
// the whole chunk matches its digest.
class ChunkTarget {
  public:
    virtual ~ChunkTarget() = default;
    // The chunk is already there and verified.
    virtual bool complete() const = 0;
    // Bytes of the chunk left by an earlier attempt.
    virtual std::uint64_t have() const = 0;
    // Forgets those bytes.
    virtual void discard() = 0;
    // Ready to append after `have()` bytes, or from the start when `from_start`.
    virtual std::expected<void, std::error_code> open(bool from_start) = 0;
    virtual std::expected<void, std::error_code> append(std::string_view piece) = 0;
    // Adds the first `length` bytes that are there to `hasher`.
    virtual std::expected<void, std::error_code> hash_into(encoding::Sha256& hasher,
                                                           std::uint64_t length) = 0;
    // Ends the appends of this attempt.
    virtual void close() = 0;
    // The bytes are verified: they become the chunk.
    virtual std::expected<void, std::error_code> commit() = 0;
};

// The chunk file `{digest}` in the chunk folder, written as `{digest}.part` first.
class PartFileTarget final : public ChunkTarget {
  public:
    PartFileTarget(int chunk_dir, const std::string& digest) : dir_(chunk_dir), digest_(digest) {}
    bool complete() const override;
    std::uint64_t have() const override;
    void discard() override;
    std::expected<void, std::error_code> open(bool from_start) override;
    std::expected<void, std::error_code> append(std::string_view piece) override;
    std::expected<void, std::error_code> hash_into(encoding::Sha256& hasher,
                                                   std::uint64_t length) override;
    void close() override { part_.reset(); }
    std::expected<void, std::error_code> commit() override;

  private:
    int dir_;
    const std::string& digest_;
    fsutil::UniqueFd part_;
};

// The chunk's place in an open staged file, `size` bytes at `offset`. What an attempt wrote
// is remembered here, so a retry resumes with a range; with a resume log it is also recorded
// there, so a later run resumes with a range too (`written` is what that log recorded).
class FileRangeTarget final : public ChunkTarget {
  public:
    FileRangeTarget(int fd, std::uint64_t offset, std::uint64_t written = 0,
                    ResumeLog* log = nullptr, ChunkPlace place = {})
        : fd_(fd),
          offset_(offset),
          written_(written),
          recorded_(written),
          log_(log),
          place_(std::move(place)) {}
    FileRangeTarget(const FileRangeTarget&) = delete;
    FileRangeTarget& operator=(const FileRangeTarget&) = delete;
    ~FileRangeTarget() override;
    bool complete() const override { return complete_; }
    std::uint64_t have() const override { return written_; }
    void discard() override;
    std::expected<void, std::error_code> open(bool from_start) override;
    std::expected<void, std::error_code> append(std::string_view piece) override;
    std::expected<void, std::error_code> hash_into(encoding::Sha256& hasher,
                                                   std::uint64_t length) override;
    void close() override { record(); }
    std::expected<void, std::error_code> commit() override;

  private:
    // Brings the log up to `written_`.
    void record();

    int fd_;
    std::uint64_t offset_;
    std::uint64_t written_ = 0;
    std::uint64_t recorded_ = 0;
    bool complete_ = false;
    ResumeLog* log_;
    ChunkPlace place_;
    std::optional<std::size_t> slot_;
};

enum class Outcome { stored, refused, transient, final };

struct Attempt {
    Outcome outcome = Outcome::stored;
    std::optional<DownloadError> error;  // for transient and final
};

// One attempt to bring the chunk into its target (the chunk folder when none is given).
Attempt fetch_once(const FetchEnv& env, StorageSession& session, const std::string& digest,
                   std::uint64_t size, ChunkTarget& target);
Attempt fetch_once(const FetchEnv& env, StorageSession& session, const std::string& digest,
                   std::uint64_t size);
// Attempts with backoff until stored, refused four times, or failed for good.
std::expected<void, DownloadError> fetch_chunk(const FetchEnv& env, StorageSession& session,
                                               const std::string& digest, std::uint64_t size,
                                               ChunkTarget& target);
std::expected<void, DownloadError> fetch_chunk(const FetchEnv& env, StorageSession& session,
                                               const std::string& digest, std::uint64_t size);

// The work of download thread `worker` (0..threads-1) on item `index`, with that thread's own
// session.
using FetchTask = std::function<std::expected<void, DownloadError>(
    const FetchEnv& env, StorageSession& session, std::size_t worker, std::size_t index)>;
// Runs `task` for items 0..count-1 on `connections` threads (at least 1, at most 32), each with
// its own session. The first failure stops the rest; every thread has ended when this returns.
std::expected<void, DownloadError> fetch_each(const FetchEnv& env, std::size_t count,
                                              std::uint32_t connections, const FetchTask& task);
// Downloads the chunks into the chunk folder with `fetch_each`.
std::expected<void, DownloadError> fetch_all(
    const FetchEnv& env, const std::vector<std::pair<std::string, std::uint64_t>>& chunks,
    std::uint32_t connections);

// The production storage client; should it fail to build, the run fails with "HTTP client".
std::expected<std::shared_ptr<const StorageClient>, DownloadError> http_client(
    StorageOptions options = {});

std::optional<std::uint64_t> parse_expiry(std::string_view text);
// The length of the chunk's part file without following a link; 0 when absent or unreadable.
std::uint64_t part_len(int chunk_dir, const std::string& digest);
std::string part_name(const std::string& digest);

// Whether the chunk file exists as a regular file (a link does not count).
bool chunk_stored(int chunk_dir, const std::string& digest);

}  // namespace fetch
}  // namespace download

// Chunk fetch: link batches, ranged resume, retries with backoff, SHA-256 while streaming, and
// a fixed number of download threads per job.
#include "fetch/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/civil_time.h"
#include "contracts/sha256.h"
#include "files/answer_within.h"
#include "files/fd_io.h"
#include "files/fsutil.h"

namespace download::fetch {
namespace {

// Stored bytes are read back for hashing in blocks of 256 KiB, which bounds the memory used per
// chunk.
constexpr std::size_t hash_block = 262144;
constexpr std::uint32_t max_connections = 32;
// The fourth refusal within one fetch_chunk call ends it; three fresh links are tried before that.
constexpr int refusal_limit = 4;
constexpr std::uint64_t record_step = 64 << 10;

// A failure worth another attempt: fetch_chunk waits for the retry delay and returns this error
// once the attempts are used up.
Attempt transient(DownloadError error) {
    return {Outcome::transient, std::move(error)};
}
// A failure that ends the chunk at once, without a retry.
Attempt final_failure(DownloadError error) {
    return {Outcome::final, std::move(error)};
}
Attempt io_failure(std::error_code ec) {
    return final_failure(DownloadError::io(ec));
}

// Timeouts, rate limiting and server errors may pass, so they are retried. Other statuses, such as
// 404, would come back the same.
bool transient_status(std::uint16_t status) {
    return status == 408 || status == 429 || status >= 500;
}

// Sorts the errors of link_for: a network failure or a passing server status is retried, while not
// being signed in, or a Server error with status 0, is final.
bool is_transient(const DownloadError& error) {
    if (error.is<DownloadError::Network>()) {
        return true;
    }
    const auto* server = error.get_if<DownloadError::Server>();
    return server != nullptr && transient_status(server->status);
}

// "bytes {have}-..." with an optional "+" before the digits, visible ASCII only.
bool content_range_starts_at(const std::string* value, std::uint64_t have) {
    if (value == nullptr) {
        return false;
    }
    for (char c : *value) {
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    std::string_view rest(*value);
    if (!rest.starts_with("bytes ")) {
        return false;
    }
    rest.remove_prefix(6);
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
    }
    const auto digits = rest.substr(0, rest.find('-'));
    // Nineteen digits stay below 2^64, so the sum built below cannot overflow.
    if (digits.empty() || digits.size() > 19) {
        return false;
    }
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // With have = 500, "bytes 500-999/1000" matches. Any other start would put the body at the
    // wrong place in the part.
    return number == have;
}

// The result is ignored, since a part that is already gone is just as good.
void unlink_part(int dir, const std::string& digest) {
    fsutil::drive_call([&] { return ::unlinkat(dir, part_name(digest).c_str(), 0); });
}

// One exchange of one attempt: appends the body to the chunk's target, hashing as it goes.
class PartWriter final : public StorageReader {
  public:
    // Keeps references to env, target and digest, so they have to outlive the writer. have is the
    // number of bytes the target already holds.
    PartWriter(const FetchEnv& env, ChunkTarget& target, const std::string& digest,
               std::uint64_t size, std::uint64_t have)
        : env_(env), target_(target), digest_(digest), size_(size), have_(have) {}

    // Returning false ends the exchange, and each such path sets result_ first, because fetch_once
    // takes its outcome from there.
    bool on_head(std::uint16_t status, const std::string* content_range) override {
        switch (status) {
            case 200:
                // A 200 carries the whole chunk from byte 0 even though a range was asked for, so
                // the bytes held so far must go or the body would be appended after them.
                if (have_ > 0) {
                    drop_part();
                }
                return open_part();
            case 206:
                if (!content_range_starts_at(content_range, have_)) {
                    drop_part();
                    result_ = transient(DownloadError::Network{"bad Content-Range"});
                    return false;
                }
                return open_part();
            case 403:
                // Carries no error: fetch_chunk answers a refusal with a fresh link and does not
                // count it as a failed attempt.
                result_ = Attempt{Outcome::refused, std::nullopt};
                return false;
            case 416:
                // The held length does not suit the storage, so the next attempt starts from byte
                // 0 and asks for no such range again.
                drop_part();
                result_ = transient(DownloadError::Network{"range not satisfiable"});
                return false;
            default: {
                DownloadError error =
                    DownloadError::Server{status, "storage", fmt::format("chunk {}", digest_)};
                result_ = transient_status(status) ? transient(std::move(error))
                                                   : final_failure(std::move(error));
                return false;
            }
        }
    }

    bool on_body(std::string_view piece) override {
        if (auto stopped = env_.control.check(); !stopped) {
            result_ = final_failure(stopped.error());
            return false;
        }
        // have_ starts below size_ and grows by accepted pieces alone, so the subtraction cannot
        // wrap. With size 1000 and 900 held, a piece of 101 bytes is refused before any of it is
        // written.
        if (piece.size() > size_ - have_) {
            target_.close();
            opened_ = false;
            drop_part();
            result_ = transient(DownloadError::ChunkCorrupt{digest_});
            return false;
        }
        // A pause or cancel can cut this wait short; the piece is still written, and the stop is
        // reported at a later check.
        env_.limiter.throttle(piece.size(), env_.control);
        if (auto written = target_.append(piece); !written) {
            result_ = io_failure(written.error());
            return false;
        }
        // Hash, length and progress advance after the write has succeeded, so all three describe
        // bytes that the target holds.
        hasher_.add(piece);
        have_ += piece.size();
        env_.progress.add(piece.size());
        return true;
    }

    // What the reader decided, if it ended the exchange.
    std::optional<Attempt>& result() { return result_; }
    std::uint64_t have() const { return have_; }
    // The streamed digest once the target holds the whole chunk; none when the body was not
    // streamed here.
    std::optional<std::string> streamed_digest() {
        // Without an open target no bytes went through the hasher, and verify_part then has to
        // read them back.
        if (!opened_) {
            return std::nullopt;
        }
        target_.close();
        opened_ = false;
        return hasher_.finish_hex();
    }

  private:
    // Forgets the partial bytes and takes them back from the progress.
    void drop_part() {
        target_.discard();
        // Capped at the chunk's size, because progress counted no more than that for it.
        env_.progress.subtract(std::min(have_, size_));
        have_ = 0;
    }

    // Has to run before the first piece: the hasher must see the held bytes ahead of the new ones.
    // After a dropped part have_ is 0, so the target is opened from the start and nothing is
    // hashed.
    bool open_part() {
        if (auto opened = target_.open(have_ == 0); !opened) {
            result_ = io_failure(opened.error());
            return false;
        }
        opened_ = true;
        // A resumed part is hashed once, so the whole chunk is checked without reading it back.
        if (auto hashed = target_.hash_into(hasher_, have_); !hashed) {
            result_ = io_failure(hashed.error());
            return false;
        }
        return true;
    }

    const FetchEnv& env_;
    ChunkTarget& target_;
    const std::string& digest_;
    const std::uint64_t size_;
    std::uint64_t have_;
    bool opened_ = false;
    encoding::Sha256 hasher_;
    std::optional<Attempt> result_;
};

// Checks the target's digest and commits it.
Attempt verify_part(const FetchEnv& env, ChunkTarget& target, const std::string& digest,
                    std::uint64_t have, std::optional<std::string> streamed) {
    std::string actual;
    // A digest computed while streaming spares a second read; a chunk that was already complete
    // before this attempt is read back instead.
    if (streamed) {
        actual = std::move(*streamed);
    } else {
        encoding::Sha256 hasher;
        if (auto hashed = target.hash_into(hasher, have); !hashed) {
            return io_failure(hashed.error());
        }
        actual = hasher.finish_hex();
    }
    // Bytes with the wrong digest cannot be repaired by resuming, so they are thrown away and
    // taken back from the progress, and the retry begins at 0.
    if (actual != digest) {
        target.discard();
        env.progress.subtract(have);
        return transient(DownloadError::ChunkCorrupt{digest});
    }
    if (auto committed = target.commit(); !committed) {
        return io_failure(committed.error());
    }
    return {Outcome::stored, std::nullopt};
}

// Hashes `length` bytes of `fd` from `offset` on in blocks.
std::expected<void, std::error_code> hash_range(int fd, std::uint64_t offset, std::uint64_t length,
                                                encoding::Sha256& hasher) {
    std::string block(std::min<std::uint64_t>(length, hash_block), '\0');
    for (std::uint64_t at = 0; at < length; at += block.size()) {
        // The last block shrinks to what is left: 600,000 bytes are read as 262,144, 262,144 and
        // 75,712. A length of 0 skips the loop.
        block.resize(std::min<std::uint64_t>(hash_block, length - at));
        if (auto read = fsutil::read_exact_at(fd, block, offset + at); !read) {
            return std::unexpected(read.error());
        }
        hasher.add(block);
    }
    return {};
}

// The flag is set up by fetch_each; a fetch run without it has no siblings and a null pointer
// here.
bool abandoned(const FetchEnv& env) {
    return env.abandon != nullptr && env.abandon->load();
}

// A stop of the whole download: the job's request, or a failed sibling download.
std::expected<void, DownloadError> stop_check(const FetchEnv& env) {
    // The job's own request comes first, so a pause is reported as Paused even when a sibling has
    // failed as well.
    if (auto stopped = env.control.check(); !stopped) {
        return stopped;
    }
    if (abandoned(env)) {
        return std::unexpected(DownloadError::Cancelled{});
    }
    return {};
}

}  // namespace

std::string part_name(const std::string& digest) {
    return digest + ".part";
}

// Returns how many bytes a download can resume from, and 0 when the part is missing or cannot be
// examined.
std::uint64_t part_len(int chunk_dir, const std::string& digest) {
    struct stat st {};
    // Only a regular file of its own holds bytes of the chunk: anything else at the name (a link,
    // a pipe, a file with another name that appending would write through) counts as no part,
    // and the fetch from byte 0 replaces it.
    if (fsutil::drive_call([&] {
            return ::fstatat(chunk_dir, part_name(digest).c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// A regular file under the bare digest counts as the whole chunk without being hashed again,
// because commit gives that name after verify_part has matched the digest.
bool chunk_stored(int chunk_dir, const std::string& digest) {
    struct stat st {};
    return fsutil::drive_call([&] {
               return ::fstatat(chunk_dir, digest.c_str(), &st, AT_SYMLINK_NOFOLLOW);
           }) == 0 &&
           S_ISREG(st.st_mode);
}

// Reads a UTC time into Unix seconds. The shortest accepted form, YYYY-MM-DDThh:mm:ssZ, has 20
// characters; second 60 is let through for leap seconds, and times before 1970 give none.
std::optional<std::uint64_t> parse_expiry(std::string_view text) {
    if (text.size() < 20 || text.back() != 'Z') {
        return std::nullopt;
    }
    const auto f = core::read_civil_fields(text);
    if (!f || f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 || f->hour < 0 ||
        f->hour >= 24 || f->minute < 0 || f->minute >= 60 || f->second < 0 || f->second > 60) {
        return std::nullopt;
    }
    const std::int64_t unix = core::unix_seconds(*f);
    if (unix < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(unix);
}

std::expected<std::shared_ptr<const StorageClient>, DownloadError> http_client(
    StorageOptions options) {
    auto client = StorageClient::build(std::move(options));
    if (!client) {
        return std::unexpected(DownloadError::Network{"HTTP client"});
    }
    return std::move(*client);
}

// ---- FetchContext ----

FetchContext::FetchContext(std::shared_ptr<ChunkSource> source, std::string build_id,
                           std::vector<std::string> wanted,
                           std::shared_ptr<const core::Clock> clock)
    : source_(std::move(source)),
      build_id_(std::move(build_id)),
      clock_(clock ? std::move(clock) : core::system_clock()),
      wanted_(std::move(wanted)) {}

// A clock set before 1970 counts as 0, since a negative value would turn into a huge unsigned one
// and make every link look expired.
std::uint64_t FetchContext::unix_now() const {
    const std::int64_t secs = clock_->now_secs();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The caller must hold links_mutex_. A link whose expiry equals the current second already counts
// as expired.
std::optional<std::string> FetchContext::cached_locked(const std::string& digest) const {
    const auto found = links_.find(digest);
    if (found == links_.end() || found->second.expiry <= unix_now()) {
        return std::nullopt;
    }
    return found->second.url;
}

std::optional<std::string> FetchContext::cached_link(const std::string& digest) const {
    std::lock_guard lock(links_mutex_);
    return cached_locked(digest);
}

void FetchContext::forget_link(const std::string& digest) {
    std::lock_guard lock(links_mutex_);
    links_.erase(digest);
}

// The two locks are taken one after the other, not nested. Once a chunk is done, link_for leaves
// it out of later batches, so its link is dropped too.
void FetchContext::mark_done(const std::string& digest) {
    {
        std::lock_guard lock(done_mutex_);
        done_.insert(digest);
    }
    std::lock_guard lock(links_mutex_);
    links_.erase(digest);
}

bool FetchContext::is_done(const std::string& digest) const {
    std::lock_guard lock(done_mutex_);
    return done_.contains(digest);
}

// Returns a cached link or asks the source for a batch, so that one call also serves the chunks
// wanted next. It takes all four mutexes itself, so the caller must hold none of them.
std::expected<std::string, DownloadError> FetchContext::link_for(const std::string& digest) {
    if (auto cached = cached_link(digest)) {
        return *cached;
    }
    std::lock_guard refresh(refresh_mutex_);
    // Checked again because another thread may have fetched a batch containing this link while
    // this one waited for refresh_mutex_.
    if (auto cached = cached_link(digest)) {
        return *cached;
    }
    // The requested chunk goes in first, so the limit on links per call cannot squeeze it out.
    std::vector<std::string> batch{digest};
    {
        // Nested in the order done, wanted, links; other code that holds more than one of them has
        // to keep it. All three are released before the source is called, so cached links stay
        // available meanwhile.
        std::lock_guard done_lock(done_mutex_);
        std::lock_guard wanted_lock(wanted_mutex_);
        // Chunks are mostly finished in plan order: skip the finished prefix once.
        while (done_prefix_ < wanted_.size() && done_.contains(wanted_[done_prefix_])) {
            ++done_prefix_;
        }
        std::lock_guard links_lock(links_mutex_);
        for (std::size_t i = done_prefix_;
             i < wanted_.size() && batch.size() < max_chunk_links_per_call; ++i) {
            const std::string& candidate = wanted_[i];
            // Skips what needs no new link: the chunk already in the batch, finished chunks and
            // those with a link still valid.
            if (candidate == digest || done_.contains(candidate) || cached_locked(candidate)) {
                continue;
            }
            batch.push_back(candidate);
        }
    }
    auto answer = source_->chunk_urls(build_id_, batch);
    if (!answer) {
        return std::unexpected(DownloadError::from(answer.error()));
    }
    std::uint64_t expiry = 0;
    if (auto stated = parse_expiry(answer->expiresAt)) {
        // Links are retired 30 s early, so a request does not start on one about to lapse: a
        // stated 1000 is kept as 970. Values up to 30 become 0 instead of wrapping.
        expiry = *stated > 30 ? *stated - 30 : 0;
    } else {
        // An expiry that cannot be read gives the links one minute.
        expiry = unix_now() + 60;
    }
    std::lock_guard links_lock(links_mutex_);
    for (auto& [chunk, url] : answer->urls) {
        links_.insert_or_assign(chunk, Link{url, expiry});
    }
    // Looked up without the expiry test, so a link just received is used once even if its
    // shortened expiry has already passed.
    const auto found = links_.find(digest);
    if (found == links_.end()) {
        // Status 200 is not a transient one, so this ends the chunk without retries.
        return std::unexpected(
            DownloadError::Server{200, "missing-url", fmt::format("no link for chunk {}", digest)});
    }
    return found->second.url;
}

// ---- targets ----

bool PartFileTarget::complete() const {
    return chunk_stored(dir_, digest_);
}

std::uint64_t PartFileTarget::have() const {
    return part_len(dir_, digest_);
}

void PartFileTarget::discard() {
    part_.reset();
    unlink_part(dir_, digest_);
}

std::expected<void, std::error_code> PartFileTarget::open(bool from_start) {
    const std::string name = part_name(digest_);
    // Opened for reading too, because hash_into uses the same descriptor. O_APPEND puts each write
    // at the end of the file, and O_NOFOLLOW refuses a symbolic link at the name.
    int flags = O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    if (from_start) {
        // A new part is made new: a named pipe left at the name would take the bytes and,
        // once full, hold the download. Whatever else is there goes too (a folder stays and
        // fails the open).
        if (fsutil::drive_call([&] { return ::unlinkat(dir_, name.c_str(), 0); }) != 0 &&
            errno != ENOENT) {
            return std::unexpected(fsutil::last_error());
        }
        // If something appears at the name between the unlink and the open, the open fails instead
        // of using it.
        flags |= O_EXCL;
    }
    part_ = fsutil::UniqueFd(
        fsutil::drive_call([&] { return ::openat(dir_, name.c_str(), flags, 0666); }));
    if (!part_) {
        return std::unexpected(fsutil::last_error());
    }
    // A part measured as ours may have been swapped since: never append through another name.
    struct stat st {};
    // Examines the opened descriptor, not the name, so the answer holds for the very file that
    // append will write to.
    if (fsutil::drive_call([&] { return ::fstat(part_.get(), &st); }) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        part_.reset();
        return std::unexpected(std::make_error_code(std::errc::too_many_links));
    }
    return {};
}

std::expected<void, std::error_code> PartFileTarget::append(std::string_view piece) {
    return fsutil::write_all(part_.get(), piece);
}

std::expected<void, std::error_code> PartFileTarget::hash_into(encoding::Sha256& hasher,
                                                               std::uint64_t length) {
    // With no open descriptor, as when fetch_once finds the part already complete, the file is
    // opened by name and links are refused.
    if (part_) {
        return hash_range(part_.get(), 0, length, hasher);
    }
    auto fd = fsutil::open_regular_at(dir_, part_name(digest_), fsutil::Links::refuse);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return hash_range(fd->get(), 0, length, hasher);
}

// The rename replaces the name in one step, so the digest's name does not show a half-written
// chunk.
std::expected<void, std::error_code> PartFileTarget::commit() {
    part_.reset();
    if (fsutil::drive_call([&] {
            return ::renameat(dir_, part_name(digest_).c_str(), dir_, digest_.c_str());
        }) != 0) {
        return std::unexpected(fsutil::last_error());
    }
    return {};
}

FileRangeTarget::~FileRangeTarget() {
    // A slot still held here belongs to a chunk that was not committed, since commit releases and
    // clears it.
    if (log_ != nullptr && slot_) {
        log_->leave(*slot_);
    }
}

// Logs how much of the range is written, skipping repeats. The slot is claimed on first need; if
// none is given, recorded_ stays as it was, so a later call tries again.
void FileRangeTarget::record() {
    if (log_ == nullptr || written_ == recorded_) {
        return;
    }
    if (!slot_) {
        slot_ = log_->claim(place_);
        if (!slot_) {
            return;
        }
    }
    log_->record(*slot_, place_, written_);
    recorded_ = written_;
}

void FileRangeTarget::discard() {
    // The file's bytes stay in place; with the count at 0 the next append overwrites them from
    // offset_.
    written_ = 0;
    record();
}

std::expected<void, std::error_code> FileRangeTarget::open(bool from_start) {
    if (from_start) {
        written_ = 0;
        // Recorded before the old bytes are overwritten.
        record();
    }
    return {};
}

std::expected<void, std::error_code> FileRangeTarget::append(std::string_view piece) {
    // Written at an explicit position: with offset_ 1,000,000 and 65,536 bytes written, the piece
    // goes to 1,065,536.
    if (auto written = fsutil::write_all_at(fd_, piece, offset_ + written_); !written) {
        return written;
    }
    written_ += piece.size();
    // Every 64 KiB: a kill loses at most that much of the chunk in hand.
    if (written_ - recorded_ >= record_step) {
        record();
    }
    return {};
}

std::expected<void, std::error_code> FileRangeTarget::hash_into(encoding::Sha256& hasher,
                                                                std::uint64_t length) {
    return hash_range(fd_, offset_, length, hasher);
}

std::expected<void, std::error_code> FileRangeTarget::commit() {
    // Writeback starts now, so the file's final flush has little left to do.
    fsutil::drive_call([&] {
        return ::sync_file_range(fd_, static_cast<off_t>(offset_), static_cast<off_t>(written_),
                                 SYNC_FILE_RANGE_WRITE);
    });
    complete_ = true;
    // Clearing the slot keeps the destructor from leaving one that has already been released.
    if (log_ != nullptr && slot_) {
        log_->release(*slot_);
        slot_.reset();
    }
    return {};
}

// ---- fetches ----

Attempt fetch_once(const FetchEnv& env, StorageSession& session, const std::string& digest,
                   std::uint64_t size, ChunkTarget& target) {
    // One attempt at one chunk, from link to commit. A chunk that is already complete needs
    // neither a link nor a request.
    if (target.complete()) {
        return {Outcome::stored, std::nullopt};
    }
    auto link = env.context.link_for(digest);
    if (!link) {
        const bool retry = is_transient(link.error());
        return {retry ? Outcome::transient : Outcome::final, std::move(link.error())};
    }
    std::uint64_t have = target.have();
    // A part longer than the chunk cannot be a beginning of it, so it is dropped and fetched anew.
    if (have > size) {
        target.discard();
        env.progress.subtract(size);  // bytes_present counted at most the chunk's size
        have = 0;
    }
    // Nothing is left to request, so the held bytes go straight to the digest check.
    if (have == size) {
        return verify_part(env, target, digest, have, std::nullopt);
    }
    PartWriter writer(env, target, digest, size, have);
    // The same conditions as stop_check in the form session.get takes; after an aborted exchange,
    // stop_check supplies the matching error.
    const std::function<bool()> keep_going = [&env] {
        return !env.control.stop_requested() && !abandoned(env);
    };
    auto sent = session.get(*link, have, writer, keep_going);
    // Looked at before sent, because an exchange that the writer ended has a more exact cause than
    // the transfer's own error.
    if (writer.result()) {
        target.close();
        return std::move(*writer.result());
    }
    if (!sent) {
        target.close();
        if (sent.error().aborted()) {
            if (auto stopped = stop_check(env); !stopped) {
                return final_failure(stopped.error());
            }
        }
        return transient(DownloadError::Network{sent.error().message()});
    }
    // The target is closed, not discarded, so the next attempt resumes after the bytes that did
    // arrive.
    if (writer.have() < size) {
        target.close();
        return transient(DownloadError::Network{"connection closed early"});
    }
    return verify_part(env, target, digest, writer.have(), writer.streamed_digest());
}

Attempt fetch_once(const FetchEnv& env, StorageSession& session, const std::string& digest,
                   std::uint64_t size) {
    PartFileTarget target(env.chunk_dir, digest);
    return fetch_once(env, session, digest, size, target);
}

std::expected<void, DownloadError> fetch_chunk(const FetchEnv& env, StorageSession& session,
                                               const std::string& digest, std::uint64_t size,
                                               ChunkTarget& target) {
    // Failures and refusals are counted apart: refusals use up none of the retry policy's attempts
    // and wait for no delay.
    std::uint32_t failures = 0;
    int refusals = 0;
    for (;;) {
        if (auto stopped = stop_check(env); !stopped) {
            return stopped;
        }
        Attempt attempt = fetch_once(env, session, digest, size, target);
        switch (attempt.outcome) {
            case Outcome::stored:
                env.context.mark_done(digest);
                return {};
            case Outcome::refused:
                // Without this, link_for would hand out the refused link again from its cache.
                env.context.forget_link(digest);
                if (++refusals >= refusal_limit) {
                    return std::unexpected(DownloadError::Server{
                        403, "forbidden", "the storage keeps refusing fresh links"});
                }
                continue;
            case Outcome::final:
                return std::unexpected(std::move(*attempt.error));
            case Outcome::transient:
                break;
        }
        // Asked with the failures before this one, so the first failure gets the base delay. No
        // delay means the attempts are used up, and the latest error is returned.
        const auto delay = env.retry.delay(failures);
        ++failures;
        if (!delay) {
            return std::unexpected(std::move(*attempt.error));
        }
        // Slept in steps of at most 100 ms so that a pause or cancel is seen quickly.
        for (auto left = *delay; left > std::chrono::nanoseconds::zero();) {
            if (auto stopped = stop_check(env); !stopped) {
                return stopped;
            }
            const auto step =
                std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
            env.sleeper.sleep_for(step);
            left -= step;
        }
    }
}

std::expected<void, DownloadError> fetch_chunk(const FetchEnv& env, StorageSession& session,
                                               const std::string& digest, std::uint64_t size) {
    PartFileTarget target(env.chunk_dir, digest);
    return fetch_chunk(env, session, digest, size, target);
}

// Runs task for the indexes 0 to count - 1 on several threads and returns the first failure.
// Connections are held to 1 to 32, so 0 becomes 1 and 100 becomes 32, and no more threads start
// than there are tasks. With a count of 0 none start.
std::expected<void, DownloadError> fetch_each(const FetchEnv& env, std::size_t count,
                                              std::uint32_t connections, const FetchTask& task) {
    const std::size_t limit = std::clamp<std::size_t>(connections, 1, max_connections);
    const std::size_t workers = std::min(limit, count);
    std::atomic<bool> abandon{false};
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::optional<DownloadError> first_failure;

    // A copy of the environment carries the shared flag, so the caller's env is untouched. The
    // flag is a local variable, which works because the threads are joined before this function
    // returns.
    FetchEnv shared = env;
    shared.abandon = &abandon;
    auto work = [&](std::size_t worker) {
        // Each worker keeps one session for all its tasks, so no session is shared between
        // threads.
        StorageSession session(shared.client);
        for (;;) {
            if (abandon.load()) {
                return;
            }
            // The atomic increment gives each index to exactly one worker.
            const std::size_t index = next.fetch_add(1);
            if (index >= count) {
                return;
            }
            auto done = task(shared, session, worker, index);
            if (!done) {
                std::lock_guard lock(failure_mutex);
                // Once the flag is set, siblings fail with Cancelled as a consequence; the test
                // keeps those from being recorded in place of the cause.
                if (!first_failure && !abandon.load()) {
                    first_failure = std::move(done.error());
                }
                abandon.store(true);
                return;
            }
        }
    };
    {
        // Declared inside the block so that its end joins the threads; first_failure can then be
        // read without the lock.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        try {
            for (std::size_t i = 0; i < workers; ++i) {
                // The workers write chunks for the calling thread: their drive calls are timed
                // by its stall watch and refused once that work is given up.
                threads.emplace_back(fsutil::in_same_work(work), i);
            }
        } catch (const std::system_error& e) {
            // If a thread cannot be started, the workers already running are told to stop, and a
            // failure they recorded earlier takes precedence.
            abandon.store(true);
            std::lock_guard lock(failure_mutex);
            if (!first_failure) {
                first_failure = DownloadError::io(e.code());
            }
        }
    }  // every thread joins here
    if (first_failure) {
        return std::unexpected(std::move(*first_failure));
    }
    // Reports a pause or cancel that came in although no task failed.
    return env.control.check();
}

std::expected<void, DownloadError> fetch_all(
    const FetchEnv& env, const std::vector<std::pair<std::string, std::uint64_t>>& chunks,
    std::uint32_t connections) {
    return fetch_each(
        env, chunks.size(), connections,
        [&chunks](const FetchEnv& shared, StorageSession& session, std::size_t, std::size_t i) {
            return fetch_chunk(shared, session, chunks[i].first, chunks[i].second);
        });
}

}  // namespace download::fetch

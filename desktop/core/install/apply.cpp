// Staging: the free-space check, chunks fetched straight into the staged files, copies of
// reused and repeated chunks, each file checked and renamed (the hashing on worker pools), and
// one flush for them all.
#include "install/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/worker_pool.h"
#include "contracts/encoding.h"
#include "contracts/sha256.h"
#include "files/answer_within.h"
#include "files/fd_io.h"
#include "files/fsutil.h"
#include "install/safe_path.h"
#include "install/state.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using download::fetch::ChunkPlace;
using fsutil::drive_call;
using fsutil::UniqueFd;

std::unexpected<DownloadError> io_error(std::error_code ec) {
    return std::unexpected(DownloadError::io(ec));
}

// Whether a staging file left by an earlier run may be used again: a regular file with no other
// name. Through a hard link our writes would land in the file it shares, and the installed file
// would go on sharing it.
bool reusable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Opens the staging file `name` for reading and writing as it stands when it is reusable, else
// as a new empty file. Anything else at the name (a link, a pipe, a folder, a file with another
// name) counts as absent: it is removed by name, a folder with what it holds, without following
// or writing through a link, and a new file takes its place. Sets `reused` when the earlier file
// was kept.
std::expected<UniqueFd, std::error_code> open_staging_file(const Dir& dir, const std::string& name,
                                                           bool& reused) {
    reused = false;
    auto st = dir.stat(name);
    if (!st) {
        return std::unexpected(st.error());
    }
    if (st->has_value()) {
        if (reusable(**st)) {
            // Never waits and never takes a terminal, should the name change under us.
            UniqueFd fd(drive_call([&] {
                return ::openat(dir.fd(), name.c_str(),
                                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            }));
            struct stat now {};
            if (fd && drive_call([&] { return ::fstat(fd.get(), &now); }) == 0 && reusable(now)) {
                reused = true;
                return fd;
            }
            if (!fd && errno != ENOENT && errno != ELOOP && errno != EISDIR && errno != ENXIO &&
                errno != EACCES && errno != ETXTBSY) {
                return std::unexpected(fsutil::last_error());
            }
        }
        if (auto removed = dir.remove_all(name); !removed) {
            return std::unexpected(removed.error());
        }
    }
    UniqueFd fd(drive_call([&] {
        return ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    }));
    if (!fd) {
        return std::unexpected(fsutil::last_error());
    }
    return fd;
}

// Removes whatever stands at `name` unless it is a reusable file; a folder goes with what it
// holds, a link goes itself.
std::expected<void, std::error_code> clear_unless_reusable(const Dir& dir,
                                                           const std::string& name) {
    auto st = dir.stat(name);
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!st->has_value() || reusable(**st)) {
        return {};
    }
    return dir.remove_all(name);
}

// Reads for hashing a staged file back, small enough to be hashed from the core's cache;
// one buffer per thread.
constexpr std::size_t read_block = 256 << 10;

bool is_staged(const Dir& files, const std::string& name, const manifest::ManifestFile& file) {
    auto fd = fsutil::open_regular_at(files.fd(), name, fsutil::Links::refuse);
    struct stat st {};
    if (!fd || drive_call([&] { return ::fstat(fd->get(), &st); }) != 0 || !reusable(st) ||
        static_cast<std::uint64_t>(st.st_size) != file.size.value) {
        return false;
    }
    auto digest = fsutil::sha256_to_end(fd->get());
    return digest && *digest == file.sha256;
}

std::string temp_name(const manifest::ManifestFile& file, std::size_t index) {
    return fmt::format("{}-{}.tmp", file.sha256, index);
}

// Beside the staged files: how much of each chunk in flight is written.
constexpr const char* resume_log_name = "resume.log";

// Whether any byte of `length` bytes at `offset` was ever written (a hole holds none); true when
// the file system cannot say.
bool range_has_data(int fd, std::uint64_t offset, std::uint64_t length) {
    const off_t data =
        drive_call([&] { return ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA); });
    if (data < 0) {
        return errno != ENXIO;
    }
    return static_cast<std::uint64_t>(data) < offset + length;
}

// Where the bytes of one chunk of a staged file come from.
enum class Source {
    download,   // fetched straight into its place in the staged file
    duplicate,  // copied from the place it was fetched into first
    old_file,   // copied from an installed file (fetched into place should that fail)
};

struct Slot {
    std::size_t file = 0;  // index into the pending files
    std::uint64_t offset = 0;
    const manifest::ChunkRef* chunk = nullptr;
    Source source = Source::download;
    std::size_t first = 0;  // for a duplicate: the slot it was fetched into
};

// What one thread keeps between items: the file it has open and its buffer.
struct Worker {
    std::size_t file = SIZE_MAX;
    UniqueFd fd;
    std::string buffer;
};

std::expected<std::string, std::error_code> hash_file(int fd, std::uint64_t size,
                                                      std::string& buffer) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    encoding::Sha256 hasher;
    for (std::uint64_t at = 0; at < size;) {
        buffer.resize(std::min<std::uint64_t>(read_block, size - at));
        if (auto read = fsutil::read_exact_at(fd, buffer, at); !read) {
            return std::unexpected(read.error());
        }
        hasher.add(buffer);
        at += buffer.size();
    }
    return hasher.finish_hex();
}

// Reads the chunk's place in `fd` into `buffer`; true when it holds the chunk.
bool range_matches(int fd, std::uint64_t offset, const manifest::ChunkRef& chunk,
                   std::string& buffer) {
    buffer.resize(chunk.size.value);
    return fsutil::read_exact_at(fd, buffer, offset) &&
           encoding::sha256_hex(encoding::as_bytes(buffer)) == chunk.sha256;
}

// Hashing on a pool of named threads, each with its own `Worker`. The first failure, a pause or
// a cancel drops what is still queued; `join` says which came first, or what the job's control
// says once every item ran.
class HashPool {
  public:
    using Step = std::function<std::expected<void, DownloadError>(Worker&, std::size_t item)>;

    // `capacity`: items queued before `submit` waits for room.
    HashPool(const char* name, std::size_t threads, std::size_t capacity,
             const download::JobControl& control, Step step)
        : control_(control),
          step_(std::move(step)),
          workers_(std::max<std::size_t>(threads, 1)),
          watch_(fsutil::StallWatch::current()),
          pool_(name, threads, capacity,
                [this] { return control_.stop_requested() || failed_.load(); }) {}

    // The threads that started; none when not one could.
    std::size_t size() const { return pool_.size(); }

    // Queues `item`; false once the pool takes no more (a failure, a pause, a cancel).
    bool submit(std::size_t item) {
        return pool_.submit([this, item](std::size_t worker) {
            // Part of the job's work: its drive calls are timed with the rest of it.
            const fsutil::StallWatch::OnThisThread working(watch_);
            if (auto done = step_(workers_[worker], item); !done) {
                std::lock_guard lock(failure_mutex_);
                if (!failure_) {
                    failure_ = std::move(done.error());
                }
                failed_.store(true);
            }
        });
    }

    // Runs what is queued and ends the threads.
    std::expected<void, DownloadError> join() {
        auto joined = pool_.join();
        {
            std::lock_guard lock(failure_mutex_);
            if (failure_) {
                return std::unexpected(*failure_);
            }
        }
        if (!joined) {
            if (const auto* none = joined.error().get_if<core::WorkerPoolError::NoThread>()) {
                return io_error(none->error);
            }
            if (!joined.error().is<core::WorkerPoolError::Stopped>() ||
                !control_.stop_requested()) {
                return std::unexpected(DownloadError(DownloadError::Io{joined.error().message()}));
            }
        }
        return control_.check();
    }

  private:
    const download::JobControl& control_;
    Step step_;
    std::vector<Worker> workers_;
    std::mutex failure_mutex_;
    std::optional<DownloadError> failure_;
    std::atomic<bool> failed_{false};
    const std::shared_ptr<fsutil::StallWatch> watch_;
    core::WorkerPool pool_;  // last: it joins before anything its tasks use goes
};

// How many threads hash at once: reads of a staged file overlap with hashing another.
std::size_t hash_threads(std::size_t items) {
    return std::min<std::size_t>(
        std::clamp<unsigned>(2 * std::thread::hardware_concurrency(), 8, 32), items);
}

// What files staged whole by an earlier run hold of the job's work: the downloads that no
// pending file needs, and their own bytes. Counted as done and in the totals, so a resumed job
// is measured against all the job writes, as the run that started it was.
struct StagedEarlier {
    std::uint64_t download_bytes = 0;
    std::uint64_t file_bytes = 0;
};

// Takes the events of a tracker whose figures no one is shown.
class NoEvents final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent) override {}
};

// Stages the pending files. Every chunk that must come from the storage is fetched straight
// into its place in its staged file (no chunk file in between) on the job's connections; a
// chunk needed in several places is fetched once and copied from its first place; each file is
// checked, gets its mode and its staged name, several files at a time, as soon as its chunks
// are in (files that take or give copies once every download is done). Then one flush of the
// file system makes them all durable. A verified chunk stays in its staged file, so a later run
// finds it there by its digest and does not fetch it again.
class Stager {
  public:
    Stager(StagingContext& context, const Dir& game, const Dir& files, const FileList& pending)
        : job_(context.job),
          reuse_(context.reuse),
          game_(game),
          files_(files),
          pending_(pending),
          env_{job_.client, job_.limiter, job_.retry,   *context.fetch,
               -1,          job_.control, job_.tracker, *job_.sleeper} {
        std::unordered_map<std::string_view, std::size_t> first_download;
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            std::uint64_t offset = 0;
            for (const auto& chunk : pending_[k].second.chunks) {
                Slot slot{k, offset, &chunk, Source::download, 0};
                if (reuse_.contains(chunk.sha256)) {
                    slot.source = Source::old_file;
                } else if (auto first = first_download.find(chunk.sha256);
                           first != first_download.end()) {
                    slot.source = Source::duplicate;
                    slot.first = first->second;
                } else {
                    first_download.emplace(chunk.sha256, slots_.size());
                    downloads_.push_back(slots_.size());
                }
                slots_.push_back(slot);
                offset += chunk.size.value;
            }
        }
        by_file_.resize(pending_.size() + 1, 0);
        for (const Slot& slot : slots_) {
            by_file_[slot.file + 1] += 1;
        }
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            by_file_[k + 1] += by_file_[k];
        }
        // A file may be checked while downloads go on when it takes no copy and gives none.
        early_.assign(pending_.size(), 1);
        remaining_ = std::make_unique<std::atomic<std::size_t>[]>(pending_.size());
        for (const Slot& slot : slots_) {
            if (slot.source != Source::download) {
                early_[slot.file] = 0;
            }
            if (slot.source == Source::duplicate) {
                early_[slots_[slot.first].file] = 0;
            }
        }
        for (std::size_t slot : downloads_) {
            remaining_[slots_[slot].file] += 1;
        }
        checked_.assign(pending_.size(), 0);
    }

    // The bytes the staged files still need on disk.
    std::uint64_t space_needed() const {
        std::uint64_t need = 0;
        for (const auto& [index, file] : pending_) {
            struct stat st {};
            std::uint64_t allocated = 0;
            if (drive_call([&] {
                    return ::fstatat(files_.fd(), temp_name(file, index).c_str(), &st,
                                     AT_SYMLINK_NOFOLLOW);
                }) == 0 &&
                reusable(st)) {
                allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
            }
            need += file.size.value - std::min(allocated, file.size.value);
        }
        return need;
    }

    std::expected<apply::Downloaded, DownloadError> run(const StagedEarlier& earlier) {
        if (auto created = create_files(); !created) {
            return std::unexpected(created.error());
        }
        std::uint64_t total = earlier.download_bytes;
        for (std::size_t slot : downloads_) {
            total += slots_[slot].chunk->size.value;
        }
        auto present = find_present();
        if (!present) {
            return std::unexpected(present.error());
        }
        // A resumed run starts where the last one stopped: the bar never moves backwards.
        job_.tracker.set_phase(download::ProgressPhase::downloading,
                               earlier.download_bytes + *present, total);
        if (auto fetched = download_and_check(); !fetched) {
            return std::unexpected(fetched.error());
        }
        job_.tracker.flush();

        std::uint64_t pending_bytes = earlier.file_bytes;
        std::uint64_t checked_bytes = earlier.file_bytes;
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            pending_bytes += pending_[k].second.size.value;
            checked_bytes += checked_[k] ? pending_[k].second.size.value : 0;
        }
        job_.tracker.set_phase(download::ProgressPhase::installing, checked_bytes, pending_bytes);
        // Every copy is made before any file that gives or takes one is renamed.
        if (auto copied = copy_all(); !copied) {
            return std::unexpected(copied.error());
        }
        if (auto checked = check_rest(); !checked) {
            return std::unexpected(checked.error());
        }
        if (auto flushed = flush(); !flushed) {
            return std::unexpected(flushed.error());
        }
        job_.tracker.flush();
        return apply::Downloaded{fetched_chunks_.load(), fetched_bytes_.load()};
    }

  private:
    // The temporary of pending file `k`, opened for reading and writing; kept open while the
    // worker stays on that file.
    std::expected<int, DownloadError> open_temp(Worker& worker, std::size_t k) const {
        if (worker.file != k || !worker.fd) {
            worker.fd.reset();
            const auto& [index, file] = pending_[k];
            const std::string temp = temp_name(file, index);
            worker.fd = UniqueFd(drive_call([&] {
                return ::openat(files_.fd(), temp.c_str(),
                                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            }));
            if (!worker.fd) {
                worker.file = SIZE_MAX;
                return io_error(fsutil::last_error());
            }
            // What `create_files` made was put in its place by someone else since: neither
            // written through nor checked; the next run replaces it.
            struct stat st {};
            if (drive_call([&] { return ::fstat(worker.fd.get(), &st); }) != 0 || !reusable(st)) {
                worker.fd.reset();
                worker.file = SIZE_MAX;
                return std::unexpected(DownloadError(DownloadError::Io{
                    fmt::format("{} in the staging folder was replaced while in use", temp)}));
            }
            worker.file = k;
        }
        return worker.fd.get();
    }

    // Each temporary at its full size: a new one as a hole, an earlier run's one as it is, so
    // its verified chunks are found again.
    std::expected<void, DownloadError> create_files() {
        resumed_.assign(pending_.size(), false);
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            if (auto stopped = job_.control.check(); !stopped) {
                return stopped;
            }
            const auto& [index, file] = pending_[k];
            bool reused = false;
            auto fd = open_staging_file(files_, temp_name(file, index), reused);
            if (!fd) {
                return io_error(fd.error());
            }
            struct stat st {};
            if (drive_call([&] { return ::fstat(fd->get(), &st); }) != 0) {
                return io_error(fsutil::last_error());
            }
            resumed_[k] = reused && st.st_size > 0;
            // Some file systems fill what a file grows by: a flush of the file's.
            if (static_cast<std::uint64_t>(st.st_size) != file.size.value &&
                drive_call(
                    [&] { return ::ftruncate(fd->get(), static_cast<off_t>(file.size.value)); },
                    fd->get()) != 0) {
                return io_error(fsutil::last_error());
            }
        }
        return {};
    }

    ChunkPlace place_of(const Slot& slot) const {
        const auto& [index, file] = pending_[slot.file];
        return {temp_name(file, index), slot.offset, slot.chunk->sha256};
    }

    // What an earlier run left of each download in the temporaries it left: chunks whose place
    // holds their digest, and the written length of chunks in flight from the resume log. Their
    // bytes are counted as done; the chunks in flight are resumed with a range.
    std::expected<std::uint64_t, DownloadError> find_present() {
        present_.assign(downloads_.size(), 0);
        resume_from_.assign(downloads_.size(), 0);
        // Only a log of our own is read and written; anything else there goes.
        static_cast<void>(clear_unless_reusable(files_, resume_log_name));
        auto log = download::fetch::ResumeLog::open(files_.fd(), resume_log_name);
        if (log) {
            log_.emplace(std::move(*log));
        }
        if (std::find(resumed_.begin(), resumed_.end(), true) == resumed_.end()) {
            if (log_) {
                log_->drop_unadopted();
            }
            return 0;
        }
        // Only the chunks of files an earlier run left are looked for.
        std::vector<std::size_t> looked_for;
        for (std::size_t i = 0; i < downloads_.size(); ++i) {
            if (resumed_[slots_[downloads_[i]].file]) {
                looked_for.push_back(i);
            }
        }
        std::atomic<std::uint64_t> present{0};
        auto found =
            hash_all("chunk-find", looked_for,
                     [&](Worker& mine, std::size_t i) -> std::expected<void, DownloadError> {
                         const Slot& slot = slots_[downloads_[i]];
                         auto fd = open_temp(mine, slot.file);
                         if (!fd) {
                             return std::unexpected(fd.error());
                         }
                         const std::uint64_t size = slot.chunk->size.value;
                         if (range_has_data(*fd, slot.offset, size) &&
                             range_matches(*fd, slot.offset, *slot.chunk, mine.buffer)) {
                             present_[i] = 1;
                             present += size;
                             return {};
                         }
                         if (log_) {
                             const std::uint64_t written = log_->adopt(place_of(slot));
                             resume_from_[i] = written < size ? written : 0;
                             present += resume_from_[i];
                         }
                         return {};
                     });
        if (!found) {
            return std::unexpected(found.error());
        }
        if (log_) {
            log_->drop_unadopted();
        }
        return present.load();
    }

    // Downloads every chunk while a few threads check the files whose chunks are all in.
    std::expected<void, DownloadError> download_and_check() {
        std::size_t early = 0;
        for (char e : early_) {
            early += e != 0;
        }
        // Each early file is queued once at most, so a download thread never waits for room.
        std::optional<HashPool> checkers;
        if (early > 0) {
            checkers.emplace(
                "file-check",
                std::min<std::size_t>(
                    std::clamp<unsigned>(std::thread::hardware_concurrency(), 4, 16), early),
                early, job_.control,
                [this](Worker& worker, std::size_t k) -> std::expected<void, DownloadError> {
                    auto checked = check(worker, k);
                    if (checked) {
                        checked_[k] = 1;
                    }
                    return checked;
                });
        }
        // Without a checker thread the files are checked after the downloads instead.
        HashPool* beside = checkers && checkers->size() > 0 ? &*checkers : nullptr;
        if (beside != nullptr) {
            for (std::size_t k = 0; k < pending_.size(); ++k) {
                if (early_[k] && remaining_[k].load() == 0) {
                    beside->submit(k);
                }
            }
        }
        auto fetched = download_all(beside);
        // The checkers finish what is queued also after a failed download, so the files they
        // name are kept staged.
        std::expected<void, DownloadError> checked;
        if (beside != nullptr) {
            checked = beside->join();
        }
        if (!fetched) {
            return fetched;
        }
        // What a failure, a pause or a cancel left unchecked stays so; a pause or a cancel shows
        // at the next step.
        if (!checked && !checked.error().is<DownloadError::Paused>() &&
            !checked.error().is<DownloadError::Cancelled>()) {
            return checked;
        }
        return {};
    }

    // One more download of file `k` is in; the last one hands an early file to the checkers.
    void downloaded(std::size_t k, HashPool* checkers) {
        if (remaining_[k].fetch_sub(1) == 1 && early_[k] && checkers != nullptr) {
            checkers->submit(k);
        }
    }

    std::expected<void, DownloadError> download_all(HashPool* checkers) {
        std::vector<Worker> workers(std::clamp<std::uint32_t>(job_.connections, 1, 32));
        return download::fetch::fetch_each(
            env_, downloads_.size(), job_.connections,
            [&](const download::fetch::FetchEnv& env, download::fetch::StorageSession& session,
                std::size_t worker, std::size_t i) {
                const Slot& slot = slots_[downloads_[i]];
                // An earlier run verified it already.
                if (present_[i]) {
                    env.context.mark_done(slot.chunk->sha256);
                    downloaded(slot.file, checkers);
                    return std::expected<void, DownloadError>();
                }
                Worker& mine = workers[worker];
                auto fd = open_temp(mine, slot.file);
                if (!fd) {
                    return std::expected<void, DownloadError>(std::unexpected(fd.error()));
                }
                auto fetched = fetch_into(env, session, *fd, slot, resume_from_[i]);
                if (fetched) {
                    downloaded(slot.file, checkers);
                }
                return fetched;
            });
    }

    std::expected<void, DownloadError> fetch_into(const download::fetch::FetchEnv& env,
                                                  download::fetch::StorageSession& session, int fd,
                                                  const Slot& slot, std::uint64_t written = 0) {
        download::fetch::FileRangeTarget target(fd, slot.offset, written, log_ ? &*log_ : nullptr,
                                                place_of(slot));
        const auto& chunk = *slot.chunk;
        if (auto fetched =
                download::fetch::fetch_chunk(env, session, chunk.sha256, chunk.size.value, target);
            !fetched) {
            return fetched;
        }
        fetched_chunks_ += 1;
        fetched_bytes_ += chunk.size.value;
        return {};
    }

    // Fills every pending file, many files at a time: copies from old files wait on their reads,
    // which overlap. A copy that does not verify is fetched, so each thread has a session.
    std::expected<void, DownloadError> copy_all() {
        const std::uint32_t threads =
            std::clamp<std::uint32_t>(2 * std::thread::hardware_concurrency(), 8, 32);
        std::vector<Worker> workers(threads);
        return download::fetch::fetch_each(
            env_, pending_.size(), threads,
            [&](const download::fetch::FetchEnv& env, download::fetch::StorageSession& session,
                std::size_t worker, std::size_t k) -> std::expected<void, DownloadError> {
                if (auto stopped = env.control.check(); !stopped) {
                    return stopped;
                }
                return fill(env, session, workers[worker], k);
            });
    }

    // Runs `step` for each of `items` on a pool of hashing threads; no thread starts for none.
    std::expected<void, DownloadError> hash_all(const char* name,
                                                const std::vector<std::size_t>& items,
                                                HashPool::Step step) {
        if (items.empty()) {
            return job_.control.check();
        }
        const std::size_t threads = hash_threads(items.size());
        HashPool pool(name, threads, 4 * threads, job_.control, std::move(step));
        for (std::size_t item : items) {
            if (!pool.submit(item)) {
                break;  // `join` says why
            }
        }
        return pool.join();
    }

    // Checks the files the checkers beside the downloads did not.
    std::expected<void, DownloadError> check_rest() {
        std::vector<std::size_t> unchecked;
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            if (!checked_[k]) {
                unchecked.push_back(k);
            }
        }
        return hash_all(
            "file-check", unchecked,
            [this](Worker& worker, std::size_t k) -> std::expected<void, DownloadError> {
                auto done = check(worker, k);
                if (done) {
                    job_.tracker.add(pending_[k].second.size.value);
                }
                return done;
            });
    }

    // Copies into file `k` the chunks that are not fetched into it: from their first place,
    // or from an installed file; a copy that does not verify is fetched into place instead.
    std::expected<void, DownloadError> fill(const download::fetch::FetchEnv& env,
                                            download::fetch::StorageSession& session,
                                            Worker& worker, std::size_t k) {
        for (std::size_t s = by_file_[k]; s < by_file_[k + 1]; ++s) {
            const Slot& slot = slots_[s];
            if (slot.source == Source::download) {
                continue;
            }
            if (auto stopped = env.control.check(); !stopped) {
                return stopped;
            }
            bool copied = false;
            if (slot.source == Source::duplicate) {
                const Slot& first = slots_[slot.first];
                const auto& [index, file] = pending_[first.file];
                auto from = fsutil::open_regular_at(files_.fd(), temp_name(file, index),
                                                    fsutil::Links::refuse);
                copied =
                    from && range_matches(from->get(), first.offset, *slot.chunk, worker.buffer);
            } else {
                const auto& home = reuse_.at(slot.chunk->sha256);
                copied = apply::copy_chunk_from_old(game_, home.first, home.second, *slot.chunk,
                                                    worker.buffer);
            }
            auto fd = open_temp(worker, k);
            if (!fd) {
                return std::unexpected(fd.error());
            }
            if (!copied) {
                // This phase counts the files' bytes, which the check adds: the fetch's own go
                // to a tracker no one reads, or the chunk would count twice.
                const download::fetch::FetchEnv uncounted{env.client,  env.limiter,   env.retry,
                                                          env.context, env.chunk_dir, env.control,
                                                          uncounted_,  env.sleeper,   env.abandon};
                if (auto fetched = fetch_into(uncounted, session, *fd, slot); !fetched) {
                    return fetched;
                }
                continue;
            }
            if (auto written = fsutil::write_all_at(*fd, worker.buffer, slot.offset); !written) {
                return io_error(written.error());
            }
            drive_call([&] {
                return ::sync_file_range(*fd, static_cast<off_t>(slot.offset),
                                         static_cast<off_t>(worker.buffer.size()),
                                         SYNC_FILE_RANGE_WRITE);
            });
        }
        return {};
    }

    // Checks file `k` as a whole, sets its mode and gives it its staged name. A file of one
    // chunk whose digest is the file's was proven when that chunk was verified on its way in
    // (streamed, or read back from its place), so it is not read again.
    std::expected<void, DownloadError> check(Worker& worker, std::size_t k) {
        const auto& [index, file] = pending_[k];
        auto fd = open_temp(worker, k);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        const std::string temp = temp_name(file, index);
        const bool proven = file.chunks.size() == 1 && file.chunks[0].sha256 == file.sha256 &&
                            file.chunks[0].size.value == file.size.value;
        if (!proven) {
            auto digest = hash_file(*fd, file.size.value, worker.buffer);
            if (!digest) {
                return io_error(digest.error());
            }
            if (*digest != file.sha256) {
                worker.fd.reset();
                worker.file = SIZE_MAX;
                drive_call([&] { return ::unlinkat(files_.fd(), temp.c_str(), 0); });
                return std::unexpected(DownloadError::ChunkCorrupt{file.path});
            }
        }
        if (auto mode = set_executable_fd(*fd, file.executable); !mode) {
            return io_error(mode.error());
        }
        worker.fd.reset();
        worker.file = SIZE_MAX;
        const std::string staged = fmt::format("{}-{}", file.sha256, index);
        if (drive_call([&] {
                return ::renameat(files_.fd(), temp.c_str(), files_.fd(), staged.c_str());
            }) != 0) {
            return io_error(fsutil::last_error());
        }
        return {};
    }

    // Every staged file is on disk before the swap moves one into place. One flush of the file
    // system that holds the staging folder stands for an fsync per file: the same durability
    // before the journal (writeback errors included), without a journal commit per small file.
    // A staged name alone does not say its bytes survived a power cut; a later run checks a
    // staged file's content before it takes it.
    std::expected<void, DownloadError> flush() {
        if (auto synced = files_.sync_file_system(); !synced) {
            return io_error(synced.error());
        }
        return {};
    }

    download::JobEnv& job_;
    const std::unordered_map<std::string, std::pair<std::string, std::uint64_t>>& reuse_;
    const Dir& game_;
    const Dir& files_;
    const FileList& pending_;
    download::fetch::FetchEnv env_;
    // Counts the bytes of the chunks fetched while the files are put together.
    download::ProgressTracker uncounted_{std::make_shared<NoEvents>(), "", ""};
    std::vector<Slot> slots_;
    std::vector<std::size_t> by_file_;    // slots of pending file k: [by_file_[k], by_file_[k+1])
    std::vector<std::size_t> downloads_;  // the slots fetched from the storage, in plan order
    std::vector<bool> resumed_;           // the file's temporary was there before this run
    std::vector<char> present_;           // per download: verified in place by an earlier run
    std::vector<std::uint64_t> resume_from_;         // per download: bytes an earlier run wrote
    std::optional<download::fetch::ResumeLog> log_;  // none when it cannot be opened
    std::vector<char> early_;                        // checked as soon as its downloads are in
    std::unique_ptr<std::atomic<std::size_t>[]> remaining_;  // downloads left per file
    std::vector<char> checked_;                              // checked while the downloads went on
    std::atomic<std::uint64_t> fetched_chunks_{0};
    std::atomic<std::uint64_t> fetched_bytes_{0};
};

// The job's downloads counted once each, as the run that started the job counted them: the
// chunks of the staged files that neither the pending files fetch nor the installed files give.
StagedEarlier staged_earlier(
    const std::vector<const manifest::ManifestFile*>& staged, const FileList& pending,
    const std::unordered_map<std::string, std::pair<std::string, std::uint64_t>>& reuse) {
    StagedEarlier earlier;
    if (staged.empty()) {
        return earlier;
    }
    std::unordered_set<std::string_view> counted;
    for (const auto& entry : pending) {
        for (const auto& chunk : entry.second.chunks) {
            counted.insert(chunk.sha256);
        }
    }
    for (const manifest::ManifestFile* file : staged) {
        earlier.file_bytes += file->size.value;
        for (const auto& chunk : file->chunks) {
            if (!reuse.contains(chunk.sha256) && counted.insert(chunk.sha256).second) {
                earlier.download_bytes += chunk.size.value;
            }
        }
    }
    return earlier;
}

}  // namespace

StagingContext fetch_context(download::JobEnv& job, std::string build_id,
                             std::vector<std::string> wanted) {
    return StagingContext{job,
                          std::make_unique<download::fetch::FetchContext>(
                              job.source, std::move(build_id), std::move(wanted), job.clock),
                          {}};
}

std::expected<UniqueFd, std::error_code> open_in(const Dir& root, std::string_view rel) {
    const auto [parent, name] = split_last(rel);
    std::optional<Dir> walked;
    if (!parent.empty()) {
        auto dir = root.walk(parent);
        if (!dir) {
            return std::unexpected(dir.error());
        }
        walked = std::move(*dir);
    }
    const Dir& at = walked ? *walked : root;
    return fsutil::open_regular_at(at.fd(), std::string(name), fsutil::Links::refuse);
}

std::expected<void, std::error_code> set_executable_fd(int fd, bool on) {
    struct stat st {};
    if (drive_call([&] { return ::fstat(fd, &st); }) != 0) {
        return std::unexpected(fsutil::last_error());
    }
    const mode_t old_mode = st.st_mode & 07777;
    const mode_t new_mode = on ? (old_mode | 0111) : (old_mode & ~mode_t{0111});
    if (new_mode != old_mode && drive_call([&] { return ::fchmod(fd, new_mode); }) != 0) {
        return std::unexpected(fsutil::last_error());
    }
    return {};
}

std::expected<void, DownloadError> remove_staging(const fs::path& game) {
    auto opened = open_game(game, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (auto removed = opened->tovrin.remove_all(staging_folder); !removed) {
        return io_error(removed.error());
    }
    return {};
}

std::expected<Dir, std::error_code> open_staging_folder(const Dir& parent,
                                                        const std::string& name) {
    auto folder = parent.walk(name, true);
    if (folder || (folder.error() != std::errc::too_many_symbolic_link_levels &&
                   folder.error() != std::errc::not_a_directory)) {
        return folder;
    }
    if (auto removed = parent.remove_all(name); !removed) {
        return std::unexpected(removed.error());
    }
    return parent.walk(name, true);
}

namespace apply {

std::string staged_name(const manifest::ManifestFile& file, std::size_t index) {
    return fmt::format("{}/files/{}-{}", staging_folder, file.sha256, index);
}

bool copy_chunk_from_old(const Dir& game, std::string_view path, std::uint64_t offset,
                         const manifest::ChunkRef& chunk, std::string& bytes) {
    if (!safe_path::check_relative(path)) {
        return false;
    }
    auto fd = open_in(game, path);
    return fd && range_matches(fd->get(), offset, chunk, bytes);
}

std::vector<install::SwapOp> swap_ops(const FileList& files) {
    std::vector<install::SwapOp> ops;
    ops.reserve(files.size());
    for (const auto& [index, file] : files) {
        // hadOld is left to the swap: it looks at each target after any leftover swap is
        // undone, just before its journal names the operations.
        ops.push_back({file.path, staged_name(file, index), false});
    }
    return ops;
}

std::expected<Downloaded, DownloadError> apply_plan(StagingContext& context,
                                                    const FileList& files) {
    download::JobEnv& job = context.job;
    auto opened = open_game(job.game, true);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto staging = open_staging_folder(opened->tovrin, std::string(staging_folder));
    if (!staging) {
        return io_error(staging.error());
    }
    auto files_dir = open_staging_folder(*staging, "files");
    if (!files_dir) {
        return io_error(files_dir.error());
    }

    // Files staged completely by an earlier run are not written again.
    FileList pending;
    std::vector<const manifest::ManifestFile*> staged;
    for (const auto& entry : files) {
        const std::string name = fmt::format("{}-{}", entry.second.sha256, entry.first);
        if (is_staged(*files_dir, name, entry.second)) {
            staged.push_back(&entry.second);
            continue;
        }
        // Whatever stands at its staged name is not it (a folder there would refuse the
        // rename): it goes now, a link without its target.
        if (auto removed = files_dir->remove_all(name); !removed) {
            return io_error(removed.error());
        }
        pending.push_back(entry);
    }
    const StagedEarlier earlier = staged_earlier(staged, pending, context.reuse);
    Stager stager(context, opened->game, *files_dir, pending);
    // Free space, before anything is written.
    if (job.disk_space) {
        const std::uint64_t need = stager.space_needed();
        if (auto free = job.disk_space(job.game); free && *free < need) {
            return std::unexpected(DownloadError::NotEnoughSpace{need, *free});
        }
    }
    return stager.run(earlier);
}

}  // namespace apply
}  // namespace install

// DownloadQueue: the persistent list of install, update, repair and uninstall jobs and the
// worker that runs them one at a time, each on a thread of its own. Every change of status,
// order or membership is written to `queue.json` and announced as a download-state event; a
// change the user asks for that cannot be written fails and is undone. One queue at a time owns
// a folder's `queue.json`: it holds the folder's lock while it lives. A job writes only into the
// library folder it was queued for: the folder's mark (library/marks.h) is claimed at the enqueue
// and again where the job starts, whichever program runs the queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/core_error.h"
#include "contracts/enums.h"
#include "contracts/envelope.h"
#include "fetch/bandwidth.h"
#include "fetch/control.h"
#include "fetch/error.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "fetch/queue_records.h"
#include "files/file_lock.h"
#include "ipc/events.h"
#include "json/value.h"
#include "library/library_dirs.h"
#include "queue/exit_gate.h"
#include "queue/trash.h"

namespace download {

// Everything one started job gets. The references stay valid until the run returns.
struct JobRun {
    Job job;  // a copy, as it was when it started
    QueueConfig config;
    const JobControl& control;
    ProgressTracker& tracker;
    BandwidthLimiter& limiter;
    const ChunkSourceSlot& slot;
};

// What the queue asks of the engine. Called from job threads and, for `installed_build_id`, on
// a helper thread that may outlive the call (the library folder may not answer): neither may
// call back into the queue.
class JobRunner {
  public:
    virtual ~JobRunner() = default;
    // Runs the job to its report; Paused and Cancelled mean it stopped on request.
    virtual std::expected<json::Value, DownloadError> execute(const JobRun& run) = 0;
    // The build installed in the game folder; empty when none reads.
    virtual std::string installed_build_id(const std::filesystem::path& game) = 0;
};

// At most 32 transfers at once, at least one.
inline std::uint32_t bounded_connections(std::uint64_t count) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count, 1, 32));
}

class DownloadQueue : public std::enable_shared_from_this<DownloadQueue> {
  public:
    struct Options {
        std::filesystem::path folder;  // holds queue.json
        std::shared_ptr<const ChunkSourceSlot> slot;
        // Called while the queue holds its mutex: it must only hand the event over (copy and
        // post), never block on or call back into the queue or a tracker.
        std::shared_ptr<ipc::EventSink> sink;
        QueueConfig config;
        std::uint64_t initial_limit = 0;  // bytes per second, 0: unlimited
        std::shared_ptr<JobRunner> runner;
        std::shared_ptr<const core::Clock> clock = core::system_clock();
        std::shared_ptr<net::Sleeper> sleeper = net::system_sleeper();
        // Told +1 as each job's run begins and -1 once it has ended, on the job's thread and
        // without the queue's mutex: how the application counts running downloads.
        std::function<void(int)> on_running;
        // Runs before each deletion of a cancelled job's staging folder, on the thread that
        // deletes them, with that thread's stop request (tests hold deletions up with it).
        std::function<void(const std::stop_token&)> before_trash_deletion;
        // How long `open` waits while another queue holds the folder; `stop` ends the wait.
        std::chrono::milliseconds lock_wait{0};
        std::stop_token stop;
        // How long a library folder is waited for (its mark, its recovery, the installed build)
        // at an enqueue and at the start; its stop ends those waits, as the exit does. A job
        // waits for its folder's claim the same bound, ended by its pause or cancel too.
        fsutil::Patience patience;
        // How long `shutdown` waits for a running job's thread once its pause was asked: one
        // still inside a folder that doesn't answer is given up on after it. Short, so the exit
        // stays within its two seconds; a job let go is queued again, and a swap it was in is
        // recovered at the next start as after a kill.
        std::chrono::milliseconds pause_wait = std::chrono::milliseconds(1500);
    };

    // Takes the folder's lock ("queue.lock" beside queue.json), kept until the queue is
    // destroyed, and only then reads queue.json, so that no two queues, in one process or two,
    // act on the same jobs. Fails with "queue-busy" while another queue still holds the lock
    // after `lock_wait`, and with "io" when the lock file cannot be used. No thread runs until
    // `recover_and_start`.
    static std::expected<std::shared_ptr<DownloadQueue>, core::CoreError> open(Options options);

    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;
    ~DownloadQueue();

    // Finishes or rolls back interrupted swaps in every library folder, then starts the next
    // queued job. Staging folders that a kill or an exit kept from being deleted are deleted
    // in the background.
    void recover_and_start(std::span<const std::filesystem::path> libraries);

    std::vector<Job> list();
    std::expected<Job, DownloadError> enqueue(JobKind kind, const std::string& slug,
                                              const std::filesystem::path& library,
                                              contracts::GameChannel channel);
    std::expected<void, DownloadError> pause(std::uint64_t id);
    std::expected<void, DownloadError> resume(std::uint64_t id);
    std::expected<void, DownloadError> cancel(std::uint64_t id);
    std::expected<void, DownloadError> move_job(std::uint64_t id, std::uint64_t position);
    void set_connections(std::uint64_t count);
    std::uint32_t connections();
    // True when an open job works in that folder; compared component by component.
    bool library_in_use(const std::filesystem::path& library);
    BandwidthLimiter& limiter() { return limiter_; }

    // Pauses every running job and waits for its thread up to `pause_wait`. Jobs the user paused
    // stay paused; the others go back to "queued" and start again at the next run. Nothing starts
    // after. A thread that doesn't end in time (stuck in a folder that doesn't answer) is left
    // running: its job is written back as it stands, the thread keeps the queue alive and reaches
    // nothing outside it any more (the sink, the running count and the chunk source are closed).
    // A deletion of a cancelled job's staging stops at its next entry and is finished after
    // the next start. A change a job's end could not write is written once more here.
    void shutdown();

    // True when no staging folder of a cancelled job waits to be deleted or is being deleted.
    bool trash_idle();

    // Why queue.json does not hold the list, when it does not: it could not be read at open
    // (and is left alone until it reads again), or the last change a job's run or start made
    // could not be saved (the next write that works carries it).
    std::optional<std::string> file_problem();

  private:
    struct RunningJob {
        std::shared_ptr<JobControl> control;
        std::shared_ptr<ProgressTracker> tracker;
        std::thread worker;
        bool user_paused = false;
        // Requested with every pause or cancel: ends the wait for a folder that doesn't answer.
        std::stop_source stop;
        // Ready once the thread has done everything but return.
        std::shared_future<void> ended;
    };

    DownloadQueue(Options options, fsutil::FileLock lock);

    // All with mutex_ held.
    void load();
    // Writes the list to queue.json; an io failure with the sentence of `not_saved` when it
    // cannot, and then the list is as it was.
    std::expected<void, DownloadError> persist();
    // For what a job's start or outcome changed: it stands whether or not it is saved.
    void persist_or_note();
    // Saves a change the caller made to the list; when it cannot be saved, the list and the
    // next id go back to `before` and `next_id_before` and the failure is the answer.
    std::expected<void, DownloadError> commit(std::vector<Job> before,
                                              std::uint64_t next_id_before);
    void emit_state(const Job& job);
    void start_ready();
    void prune_finished();
    std::vector<Job>::iterator find(std::uint64_t id);
    bool other_open_job(const std::string& slug, std::uint64_t except_id) const;
    // Moves the job's staging folder out of the way and has the trash delete it.
    void discard_staging(const Job& job);
    void reap_finished_threads();

    void run_job(std::uint64_t id, JobRun run, std::shared_ptr<ProgressTracker> tracker,
                 std::stop_token stop);
    // Claims the job's library folder (library/marks.h), then runs the job; without the mutex.
    std::expected<json::Value, DownloadError> execute(const JobRun& run, std::stop_token stop);
    // Whether the library folder answers within the patience; asked without the mutex before
    // anything is done there under it.
    bool answers(const std::filesystem::path& library) const;

    // First, so that it is let go last, after the trash and every job thread have ended.
    const fsutil::FileLock lock_;
    const std::filesystem::path file_;
    const std::shared_ptr<const ChunkSourceSlot> slot_;
    // Before the sink, which is it.
    const std::shared_ptr<ExitGate> gate_;
    const std::shared_ptr<ipc::EventSink> sink_;
    const std::shared_ptr<JobRunner> runner_;
    const std::shared_ptr<const core::Clock> clock_;
    const std::chrono::milliseconds pause_wait_;
    // Where the library folders' marks are recorded: beside libraries.json, in this folder.
    const library_dirs::LibraryDirs marks_;
    BandwidthLimiter limiter_;

    std::mutex mutex_;
    QueueConfig config_;
    std::vector<Job> jobs_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, RunningJob> running_;
    std::vector<std::thread> finished_threads_;
    // Jobs the user paused while they ran, kept across shutdown so they stay paused.
    std::set<std::uint64_t> user_paused_at_shutdown_;
    bool shutting_down_ = false;
    std::optional<std::string> file_problem_;
    std::optional<std::string> unsaved_;

    Trash trash_;
};

namespace queue {

// The engine behind the queue: the runner of the install module with the manifest keys it
// trusts and the storage client for chunk downloads.
std::shared_ptr<JobRunner> engine_runner(contracts::TrustedKeys keys,
                                         std::shared_ptr<const fetch::StorageClient> client);

}  // namespace queue

}  // namespace download

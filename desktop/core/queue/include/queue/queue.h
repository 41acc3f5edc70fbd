// DownloadQueue: the persistent list of install, update, repair and uninstall jobs and the
// worker that runs them one at a time, each on a thread of its own. Every change of status,
// order or membership is written to `queue.json` and announced as a download-state event; a
// change the user asks for that cannot be written fails and is undone. One queue at a time owns
// a folder's `queue.json`: it holds the folder's lock until it is closed. A job writes only into
// the library folder it was queued for: the folder's mark (library/marks.h) is claimed at the
// enqueue and again where the job starts, whichever program runs the queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
#include <utility>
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
#include "queue/recovery.h"
#include "queue/staging_to_discard.h"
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
        // Why the jobs that reach the server (all but uninstalls) may not run now, if so: offline
        // mode. Meanwhile none of them starts (see `offline_changed`). Asked with the queue's
        // mutex held, at every start: it only reads, and never calls into the queue.
        std::function<std::optional<JobError>()> offline;
        // The code of `offline`'s reason. A cancel keeps no such reason; a cancelled job read
        // from queue.json with it (versions before kept it) is read without it.
        std::string offline_code;
        // Runs before each deletion of a cancelled job's staging folder, on the thread that
        // deletes them, with that thread's stop request (tests hold deletions up with it).
        std::function<void(const std::stop_token&)> before_trash_deletion;
        // How long `open` waits while another queue holds the folder; `stop` ends the wait.
        std::chrono::milliseconds lock_wait{0};
        std::stop_token stop;
        // How long a library folder is waited for (its mark, its recovery, the installed build)
        // at an enqueue and at the start; its stop ends those waits, as the exit does. A job
        // waits for its folder's claim the same bound, ended by its pause or cancel too, and a
        // running job is given up on once one of its work's drive calls has waited that long
        // for an answer, wherever it landed (files/stall_watch.h: `StallWatch`). Without a
        // `stuck`, the queue keeps one of its own.
        fsutil::Patience patience;
        // How long `shutdown` waits for a running job's work to stop before it lets the work go:
        // short, so the exit stays within its two seconds; a swap the work was in is recovered
        // at the next start as after a kill. A pause or a cancel waits for no clock: the job
        // is paused or cancelled at once, and its work is given up on only when it is silent.
        std::chrono::milliseconds pause_wait = std::chrono::milliseconds(1500);
    };

    // Takes the folder's lock ("queue.lock" beside queue.json), kept until the queue is closed
    // or destroyed, and only then reads queue.json, so that no two queues, in one process or two,
    // act on the same jobs. Fails with "queue-busy" while another queue still holds the lock
    // after `lock_wait`, and with "io" when the lock file cannot be used. No thread runs until
    // `recover_and_start`.
    static std::expected<std::shared_ptr<DownloadQueue>, core::CoreError> open(Options options);

    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;
    ~DownloadQueue();

    // Finishes or rolls back interrupted swaps in every library folder, each on a thread of its
    // own and within the folders' patience, and returns at once: a queued job starts as soon as
    // its folder's recovery has ended, so one folder that doesn't answer holds up neither the
    // queue nor the jobs of other folders. Staging folders that a kill or an exit kept from
    // being deleted are deleted in the background, in `libraries` only (the listed library
    // folders): a note of another folder is kept, never acted on. Called once.
    void start_recovery(std::vector<std::filesystem::path> libraries);
    // The same, returning once every folder's recovery has ended.
    void recover_and_start(std::span<const std::filesystem::path> libraries);

    std::vector<Job> list();
    // `order`, when not 0, is the request's place among the requests (their arrival order): a
    // job asked for earlier stands before one asked for later, whichever was ready first.
    std::expected<Job, DownloadError> enqueue(JobKind kind, const std::string& slug,
                                              const std::filesystem::path& library,
                                              contracts::GameChannel channel,
                                              std::uint64_t order = 0);
    std::expected<void, DownloadError> pause(std::uint64_t id);
    std::expected<void, DownloadError> resume(std::uint64_t id);
    std::expected<void, DownloadError> cancel(std::uint64_t id);
    std::expected<void, DownloadError> move_job(std::uint64_t id, std::uint64_t position);
    void set_connections(std::uint64_t count);
    std::uint32_t connections();
    // True when an open job works in that folder; compared component by component.
    bool library_in_use(const std::filesystem::path& library);
    // The game of the job with that id, if there is one.
    std::optional<std::string> game_of(std::uint64_t id);
    BandwidthLimiter& limiter() { return limiter_; }
    // Asks `offline` again, as the launcher goes offline or back online. Offline: a running job
    // that reaches the server goes back to "queued" at once, with the reason as its error, and
    // its work stops as at the player's pause (what it wrote stays; the next run asks only for
    // the rest), and a queued one takes the reason too, as a job queued or resumed meanwhile
    // does. Back online: the waiting jobs lose the reason and the queue goes on. A job the
    // player paused or cancelled stays so. Waits for nothing.
    void offline_changed();

    // Puts every running job back to "queued" at once (it starts again at the next run; jobs
    // the user paused stay paused, cancelled ones cancelled), pauses its work and waits for it
    // up to `pause_wait`. Nothing starts after, and nothing is recorded after it returns. Work
    // that doesn't stop in time (stuck in a folder that doesn't answer) is let go, as is work a
    // running job's watch gave up on before: it keeps the queue alive and reaches nothing
    // outside it any more (the sink, the running count and the chunk source are closed). A
    // deletion of a cancelled job's staging stops at its next entry and is finished after the
    // next start; none of it waits on a folder. A change a job's end could not write is
    // written once more here, and so are notes of cancelled jobs' staging a write failed to take.
    void shutdown();

    // Shuts down, then lets go of the folder: queue.json is not written again from here, and
    // its lock is released at once rather than when the queue goes, which work let go keeps
    // (and a thread held in a folder that doesn't answer keeps the whole process, and so its
    // lock file, open). So another process, the launcher started again, takes the queue while
    // such work still waits; whatever it does once its folder answers reaches neither the file
    // nor the lock. A change asked after fails and changes nothing.
    void close();

    // True when no staging folder of a cancelled job waits to be deleted or is being deleted. A
    // note kept for a later start (its folder silent, its drive away, or a folder never acted on)
    // waits for nothing; only one of the staging of work let go waits for that work's end.
    bool trash_idle();

    // Why queue.json does not hold the list, when it does not: it could not be read at open
    // (and is left alone until it reads again), or the last change a job's run or start made
    // could not be saved (the next write that works carries it). And why the notes of cancelled
    // jobs' staging (staging-to-discard.json) are behind, after that: they are written again
    // with each write of queue.json, and at the shutdown.
    std::optional<std::string> file_problem();

  private:
    // What a job's thread and the work it runs share; the work owns its part, so that it can
    // be let go while it is held in a folder.
    struct JobParts;
    struct WorkEnd;

    // A job whose work runs. Its status is "running" until the player pauses or cancels it, or
    // the exit puts it back in the queue: each takes effect at once, while the entry stays until
    // the work has ended, so that nothing else starts on the game meanwhile.
    struct RunningJob {
        std::string slug;
        std::shared_ptr<JobControl> control;
        std::shared_ptr<ProgressTracker> tracker;
        // The job's gate to the page and the chunk source, let go once the job shows paused or
        // cancelled: its work, stopping, says nothing more.
        std::shared_ptr<ExitGate> gate;
        // Watches the job: claims its folder, runs the work on a thread of its own and lets it
        // go when one of its drive calls gets no answer for the bound, or the exit's wait ends.
        // Never waits on a folder itself, so the exit joins it.
        std::thread worker;
        // Requested with every pause or cancel: ends the wait for a folder that doesn't answer.
        std::stop_source stop;
    };

    // How a job's watch ended: the work's outcome, or why it was let go (then recorded already).
    struct Watched {
        std::expected<json::Value, DownloadError> outcome;
        bool let_go = false;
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
    // Why the jobs that reach the server wait now, if they do.
    std::optional<JobError> why_offline() const;
    // What a waiting job waits for: the offline reason for one that reaches the server.
    std::optional<JobError> hold_of(const Job& job) const;
    void start_ready();
    void prune_finished();
    std::vector<Job>::iterator find(std::uint64_t id);
    bool other_open_job(const std::string& slug, std::uint64_t except_id) const;
    // Moves the job's staging folder out of the way and has the trash delete it, within
    // `patience`, without the mutex; false when the folder didn't answer or isn't the library
    // folder its mark names (a drive away, another in its place): the staging stays, and stays
    // noted in `staging_to_discard_`.
    bool discard_staging(const Job& job, const fsutil::Patience& patience);
    // The same on a thread of its own, for a job cancelled while not running: the command
    // doesn't wait, and the folder is waited for while it answers. A new job for the game starts
    // once the staging is aside.
    void discard_later(const Job& job);
    // The queue's patience, ended by the exit.
    fsutil::Patience until_exit() const;
    void reap_finished_threads();
    // True when work of the game that was let go still runs, in whichever folder.
    bool let_go_work_of(const std::string& slug) const;
    // True when the game's work still runs (a running entry, or work let go): no new run for it
    // starts until it ends.
    bool game_at_work(const std::string& slug) const;
    // The cancel's change under the mutex; `discard` is set to a job that wasn't running, whose
    // staging the caller hands to the trash.
    std::expected<void, DownloadError> cancel_locked(std::uint64_t id, std::optional<Job>& discard);
    // A library folder's recovery at the start has ended: its jobs may start, and the staging of
    // jobs cancelled there meanwhile is taken aside.
    void folder_recovered(const std::filesystem::path& library, bool recovered);
    // Takes aside the staging of the jobs cancelled in folders whose recovery has ended.
    void discard_recovered();
    // The job's staging no longer held as being discarded (one discard of it).
    void discarded(const Job& job);
    // Records in the library folders' records (library/seen_games.h) what a job that ended done
    // changed: here, by the queue, since the work's own calls are refused once it is given up,
    // and a late end must be recorded too. With the mutex.
    void record_in_library(const Job& job);

    void run_job(std::uint64_t id, JobRun run, std::shared_ptr<JobParts> parts,
                 std::stop_token stop);
    // Claims the job's library folder (library/marks.h), then runs the job; without the mutex.
    Watched execute(const JobRun& run, const std::shared_ptr<JobParts>& parts,
                    const std::stop_token& stop);
    // Runs the work on a thread of its own and waits for it while every drive call it makes
    // gets its answer within the bound; when one doesn't, or the exit's wait ends, lets it go
    // and records the job, holding `held` as not answering until the work ends.
    Watched watch(const JobRun& run, const std::shared_ptr<JobParts>& parts,
                  const std::filesystem::path& held);
    // On the work's thread, when work that was let go has ended: a finished install is recorded
    // (the folder holds it), a cancelled job's staging is taken aside, and its game may run
    // again. Nothing once the queue has shut down.
    void end_let_go(const Job& job, const JobParts& parts, WorkEnd& end);
    // Records how the job's run ended, announces it and starts the next; with the mutex.
    void record_outcome(std::uint64_t id, std::expected<json::Value, DownloadError> outcome,
                        ProgressTracker& tracker);

    // First, so that it is let go last, after the trash and every job thread have ended; or
    // by `close`, under the mutex.
    fsutil::FileLock lock_;
    const std::filesystem::path file_;
    const std::shared_ptr<const ChunkSourceSlot> slot_;
    // Before the sink, which is it.
    const std::shared_ptr<ExitGate> gate_;
    const std::shared_ptr<ipc::EventSink> sink_;
    const std::shared_ptr<JobRunner> runner_;
    const std::function<std::optional<JobError>()> offline_;
    const std::string offline_code_;
    const std::shared_ptr<const core::Clock> clock_;
    const std::chrono::milliseconds pause_wait_;
    // Requested by `shutdown` and by the options' stop: ends a job thread's wait for its folder
    // after the job (its cancelled staging), so the exit never joins one that waits.
    std::stop_source closing_;
    std::stop_callback<std::function<void()>> close_on_stop_;
    // Requested by `shutdown` alone: a running job's watch then lets its work go after
    // `pause_wait`.
    std::stop_source exiting_;
    // The folders' patience, with a `stuck` of the queue's own when the options have none.
    const fsutil::Patience patience_;
    // Where the library folders' marks are recorded: beside libraries.json, in this folder.
    const library_dirs::LibraryDirs marks_;
    BandwidthLimiter limiter_;

    std::mutex mutex_;
    QueueConfig config_;
    std::vector<Job> jobs_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, RunningJob> running_;
    // Offline as `offline_changed` last found it (or the open).
    bool offline_seen_ = false;
    std::vector<std::thread> finished_threads_;
    // A thread taking aside the staging of cancelled jobs that weren't running, and the jobs of
    // the same staging cancelled meanwhile, which it takes in turn.
    struct Discarding {
        std::thread thread;
        std::deque<Job> waiting;
    };
    // One per staging (`discarding_`'s key), whatever the jobs' ids: ids start again at 1 when
    // queue.json is gone, so one id may name the notes of several games.
    std::map<std::pair<std::string, std::string>, Discarding> discards_;
    bool shutting_down_ = false;
    // Closed: the folder is another queue's to write from now on. Read without the mutex by a
    // change that would touch a folder before it takes it.
    std::atomic<bool> closed_ = false;
    // Set as `shutdown` returns: work that ends later records nothing.
    bool shut_down_ = false;
    // Work let go while held in a folder: it may wake after the frame is gone.
    bool let_go_ = false;
    // Work let go that still runs, by the staging it works on (`discarding_`'s key): a new job of
    // its game waits for it, and `trash_idle` for a note of that staging, which the work takes
    // aside when it ends.
    std::map<std::pair<std::string, std::string>, std::size_t> working_;
    // The games' stagings being taken aside after a cancel, each as its game's name and its
    // folder's key (`library_dirs::path_key`), once per discard: a new job of the game into that
    // folder waits for it (it would start on that staging), a job into another folder doesn't.
    std::multiset<std::pair<std::string, std::string>> discarding_;
    // The notes read at the open: held as being discarded until `start_recovery` knows the
    // library folders, and then acted on only in those.
    std::vector<Job> noted_at_open_;
    // Jobs cancelled while their folder's recovery at the start went on: their staging is taken
    // aside once it has ended, not beside it.
    std::vector<Job> discard_after_recovery_;
    // Every cancelled job whose staging is still to be taken aside, listed or not.
    StagingToDiscard staging_to_discard_;
    // The arrival order of the jobs enqueued with one, by job id.
    std::map<std::uint64_t, std::uint64_t> order_of_;
    std::optional<std::string> file_problem_;
    std::optional<std::string> unsaved_;

    Trash trash_;
    // Last: its threads tell the queue when a folder is recovered, so they end first.
    FolderRecovery recovery_;
};

namespace queue {

// The engine behind the queue: the runner of the install module with the manifest keys it
// trusts and the storage client for chunk downloads.
std::shared_ptr<JobRunner> engine_runner(contracts::TrustedKeys keys,
                                         std::shared_ptr<const fetch::StorageClient> client);

}  // namespace queue

}  // namespace download

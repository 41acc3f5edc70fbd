// The download queue: queue.json, the job list with its invariants, and the job threads.
#include "queue/queue.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "contracts/encoding.h"
#include "fetch/download_state.h"
#include "files/answer_within.h"
#include "files/fsutil.h"
#include "files/stuck_folders.h"
#include "install/apply.h"
#include "install/runner.h"
#include "install/safe_path.h"
#include "install/state.h"
#include "install/swap.h"
#include "library/failures.h"
#include "library/marks.h"
#include "library/seen_games.h"
#include "queue/failures.h"

namespace download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view queue_file_name = "queue.json";
constexpr std::string_view lock_file_name = "queue.lock";
constexpr std::string_view discards_file_name = "staging-to-discard.json";
constexpr std::uint64_t max_queue_file_bytes = 16 << 20;
constexpr std::size_t max_finished_jobs = 20;

// Why a change is refused once the queue is closed: the folder is another queue's to write.
constexpr std::string_view closed_reason = "the launcher is closing";

// The io failure of a change that queue.json could not take.
DownloadError unsaved(const fs::path& file, std::string_view reason) {
    return DownloadError(DownloadError::Io{
        base::fill(queue::failures::not_saved.sentence, {file.string(), reason})});
}

bool is_finished(JobStatus status) {
    return !is_open(status);
}

// An uninstall works on the disk alone; every other job asks the server for its build.
bool reaches_server(const Job& job) {
    return job.kind != JobKind::uninstall;
}

// The job's staging as `discarding_` and `discards_` hold it: its game's, in its folder however
// spelled (`library_dirs::same_path`, the queue's one rule for the same folder).
std::pair<std::string, std::string> staging_of(const Job& job) {
    return {job.gameSlug, library_dirs::path_key(fs::path(job.library))};
}

class DroppingSink final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent) override {}
};

bool open_job_for(const std::vector<Job>& jobs, const std::string& slug, std::uint64_t except_id) {
    return std::ranges::any_of(jobs, [&](const Job& job) {
        return job.id != except_id && job.gameSlug == slug && is_open(job.status);
    });
}

// Drops the oldest finished jobs past the last twenty; open jobs stay, all in their order.
void prune_finished_jobs(std::vector<Job>& jobs) {
    auto finished = static_cast<std::size_t>(
        std::ranges::count_if(jobs, [](const Job& j) { return is_finished(j.status); }));
    if (finished <= max_finished_jobs) {
        return;
    }
    std::size_t drop = finished - max_finished_jobs;
    std::erase_if(jobs, [&](const Job& job) {
        if (drop > 0 && is_finished(job.status)) {
            --drop;
            return true;
        }
        return false;
    });
}

// Takes the jobs of a queue file that could not be read when the queue opened into `jobs`,
// under new ids from `next_id`; gives the ones taken.
std::vector<Job> merge_unread_jobs(QueueFile file, std::vector<Job>& jobs, std::uint64_t& next_id) {
    next_id = std::max(next_id, file.nextId);
    std::vector<Job> adopted;
    for (auto& job : file.jobs) {
        // A job of this session for the same game wins: the user asked for it since.
        if (is_open(job.status) && open_job_for(jobs, job.gameSlug, 0)) {
            continue;
        }
        if (job.status == JobStatus::running) {
            job.status = JobStatus::queued;
        }
        // New ids: the ones in the file may already name jobs of this session.
        job.id = next_id;
        next_id = next_id == UINT64_MAX ? next_id : next_id + 1;
        adopted.push_back(std::move(job));
    }
    // They were queued before this session's jobs, so they come first.
    jobs.insert(jobs.begin(), adopted.begin(), adopted.end());
    prune_finished_jobs(jobs);
    std::erase_if(adopted, [&](const Job& job) {
        return std::ranges::find(jobs, job.id, &Job::id) == jobs.end();
    });
    return adopted;
}

void name_thread(std::string_view prefix, std::uint64_t id) {
    // The kernel keeps 15 bytes of a thread name.
    std::string name = fmt::format("{}{}", prefix, id).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
}

// How often a running job's watch asks how long its work's drive calls have waited: an eighth
// of the bound, so that silence is seen within little more than the bound. Only a look at
// counters; the drive is not touched.
constexpr std::chrono::milliseconds min_stall_check{10};
constexpr std::chrono::milliseconds max_stall_check{1000};

// True when `game` is a folder on a drive of its own below `library` (a share mounted at the
// game's place): then its silence says nothing of the library's other games.
bool own_drive(const fs::path& library, const fs::path& game) {
    struct stat above {};
    struct stat at {};
    return fsutil::drive_call([&] { return ::lstat(library.c_str(), &above); }) == 0 &&
           fsutil::drive_call([&] { return ::lstat(game.c_str(), &at); }) == 0 &&
           S_ISDIR(at.st_mode) && at.st_dev != above.st_dev;
}

fsutil::Patience with_stuck(fsutil::Patience patience) {
    if (!patience.stuck) {
        patience.stuck = std::make_shared<fsutil::StuckFolders>();
    }
    return patience;
}

DownloadError not_answering(const fs::path& library) {
    return DownloadError(DownloadError::Library{
        base::fill(library_dirs::failures::not_answering.sentence, {library.string()})});
}

// The job's staging handed to `trash`, and what is left of a cancelled job's launcher folder
// cleaned; on a touch's thread. Given up on before the move (the folder was silent too long),
// it leaves the staging where it is, for a later run to take up or cancel.
void hand_staging_to(Trash& trash, const fs::path& library, const std::string& slug,
                     bool uninstall) {
    const fs::path game = library / slug;
    if (!uninstall && install::safe_path::check_dir(game)) {
        auto opened = install::open_game(game, false);
        auto library_dir = install::Dir::open(library);
        if (fsutil::given_up()) {
            return;
        }
        if (opened && library_dir && opened->tovrin.exists(install::staging_folder)) {
            trash.discard(opened->tovrin, install::staging_folder, *library_dir, library);
        }
    }
    // What is left is small: the interrupted swap and an empty launcher folder.
    install::clean_staging(game, uninstall);
}

}  // namespace

std::expected<std::shared_ptr<DownloadQueue>, core::CoreError> DownloadQueue::open(
    Options options) {
    std::error_code ignored;
    fs::create_directories(options.folder, ignored);
    const fs::path lock_path = options.folder / lock_file_name;
    auto lock = fsutil::FileLock::acquire(lock_path, options.lock_wait, options.stop);
    if (!lock) {
        if (lock.error() == fsutil::FileLock::held_elsewhere()) {
            return std::unexpected(core::CoreError::from(queue::failures::queue_busy));
        }
        return std::unexpected(core::CoreError::from(queue::failures::lock_failed,
                                                     {lock_path.string(), lock.error().message()}));
    }
    std::shared_ptr<DownloadQueue> queue(new DownloadQueue(std::move(options), std::move(*lock)));
    std::lock_guard guard(queue->mutex_);
    queue->load();
    queue->offline_seen_ = queue->why_offline().has_value();
    // What an earlier run cancelled and could not clean goes first, once its folder's recovery
    // has ended; the game's jobs wait for it.
    queue->staging_to_discard_.load();
    for (const Job& job : queue->staging_to_discard_.all()) {
        queue->discarding_.insert(staging_of(job));
        queue->noted_at_open_.push_back(job);
    }
    return queue;
}

DownloadQueue::DownloadQueue(Options options, fsutil::FileLock lock)
    : lock_(std::move(lock)),
      file_(options.folder / queue_file_name),
      slot_(options.slot ? std::move(options.slot) : std::make_shared<ChunkSourceSlot>()),
      gate_(std::make_shared<ExitGate>(
          options.sink ? std::move(options.sink) : std::make_shared<DroppingSink>(),
          std::move(options.on_running))),
      sink_(gate_),
      runner_(std::move(options.runner)),
      offline_(std::move(options.offline)),
      offline_code_(std::move(options.offline_code)),
      clock_(std::move(options.clock)),
      pause_wait_(options.pause_wait),
      close_on_stop_(options.patience.stop, [this] { closing_.request_stop(); }),
      patience_(with_stuck(options.patience)),
      marks_{options.folder / "libraries.json", std::nullopt, {}, nullptr, patience_},
      limiter_(options.initial_limit, clock_, std::move(options.sleeper)),
      config_(std::move(options.config)),
      staging_to_discard_(options.folder / discards_file_name),
      trash_(std::move(options.before_trash_deletion), patience_),
      recovery_(patience_,
                [](const fs::path& library) { install::recover_all(std::span(&library, 1)); }) {
    config_.connections = bounded_connections(config_.connections);
    config_.maxParallelJobs = std::max<std::uint32_t>(config_.maxParallelJobs, 1);
}

DownloadQueue::~DownloadQueue() {
    // Job threads hold the queue, so only finished ones can be left here; the last of them
    // may be the thread running this destructor.
    for (auto& thread : finished_threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

void DownloadQueue::load() {
    auto text = fsutil::read_text(file_, max_queue_file_bytes);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) {
            return;
        }
        if (text.error() != fsutil::FileErrc::invalid_utf8 &&
            text.error() != fsutil::FileErrc::too_large) {
            // The jobs may still be in there: leave the file alone until it reads again.
            file_problem_ = fmt::format("{} could not be read ({}); it is left as it is",
                                        file_.string(), text.error().message());
            return;
        }
    }
    std::optional<QueueFile> file;
    if (text) {
        if (auto read = read_queue_file(*text)) {
            file = std::move(*read);
        }
    }
    if (!file) {
        // Moved aside so that the next write does not silently lose it.
        fs::path aside = file_;
        aside += ".corrupt";
        std::error_code ignored;
        fs::rename(file_, aside, ignored);
        return;
    }
    std::uint64_t highest = 0;
    for (auto& job : file->jobs) {
        if (job.status == JobStatus::running) {
            job.status = JobStatus::queued;
        }
        // Versions before kept the hold's reason on a cancel; no run fails with it.
        if (job.status == JobStatus::cancelled && job.error && !offline_code_.empty() &&
            job.error->code == offline_code_) {
            job.error.reset();
        }
        highest = std::max(highest, job.id);
    }
    jobs_ = std::move(file->jobs);
    const std::uint64_t after_highest =
        jobs_.empty() ? 1 : (highest == UINT64_MAX ? UINT64_MAX : highest + 1);
    next_id_ = std::max({file->nextId, after_highest, std::uint64_t{1}});
}

std::expected<void, DownloadError> DownloadQueue::persist() {
    auto not_saved = [this](std::string_view reason) {
        return std::unexpected(unsaved(file_, reason));
    };
    if (closed_) {
        return not_saved(closed_reason);
    }
    // Notes a write failed to take are written with queue.json; they stand here either way.
    staging_to_discard_.write_unwritten();
    // Written only once the file holds them, so that a failed write changes nothing here.
    std::optional<std::vector<Job>> jobs;
    std::uint64_t next_id = next_id_;
    std::vector<Job> adopted;
    if (file_problem_) {
        // The file that could not be read at start may hold jobs this list never had: read it
        // again before it is replaced.
        auto text = fsutil::read_text(file_, max_queue_file_bytes);
        if (!text && text.error() != std::errc::no_such_file_or_directory &&
            text.error() != fsutil::FileErrc::invalid_utf8 &&
            text.error() != fsutil::FileErrc::too_large) {
            return not_saved(*file_problem_);
        }
        if (text || text.error() != std::errc::no_such_file_or_directory) {
            std::optional<QueueFile> file;
            if (text) {
                if (auto read = read_queue_file(*text)) {
                    file = std::move(*read);
                }
            }
            if (file) {
                jobs = jobs_;
                adopted = merge_unread_jobs(std::move(*file), *jobs, next_id);
            } else {
                fs::path aside = file_;
                aside += ".corrupt";
                std::error_code ignored;
                fs::rename(file_, aside, ignored);
            }
        }
    }
    auto text = queue_file_text(QueueFile{next_id, jobs ? *jobs : jobs_});
    if (!text) {
        return not_saved(text.error().message());
    }
    std::error_code ignored;
    fs::create_directories(file_.parent_path(), ignored);
    // A failed write keeps the previous file.
    if (auto written = fsutil::write_atomic(file_, *text); !written) {
        return not_saved(core::CoreError::from_io(written.error()).message());
    }
    file_problem_.reset();
    unsaved_.reset();
    if (jobs) {
        jobs_ = std::move(*jobs);
        next_id_ = next_id;
        for (const auto& job : adopted) {
            emit_state(job);
        }
    }
    return {};
}

void DownloadQueue::persist_or_note() {
    if (auto saved = persist(); !saved) {
        // The list here stays as it is and the next write that works carries it; until then
        // queue.json holds the state before (a job that ran is found queued at the next start).
        unsaved_ = saved.error().message();
    }
}

std::expected<void, DownloadError> DownloadQueue::commit(std::vector<Job> before,
                                                         std::uint64_t next_id_before) {
    auto saved = persist();
    if (!saved) {
        jobs_ = std::move(before);
        next_id_ = next_id_before;
    }
    return saved;
}

std::optional<std::string> DownloadQueue::file_problem() {
    std::lock_guard lock(mutex_);
    auto queue_file = file_problem_ ? file_problem_ : unsaved_;
    auto notes = staging_to_discard_.unwritten();
    if (queue_file && notes) {
        return *queue_file + "; " + *notes;
    }
    return queue_file ? queue_file : notes;
}

void DownloadQueue::emit_state(const Job& job) {
    ipc::DownloadStateEvent event;
    event.gameSlug = job.gameSlug;
    event.buildId = job.buildId;
    event.state = download_state_for(job.status).value_or(ipc::DownloadState::downloading);
    if (job.error) {
        event.error = job.error->message;
    }
    sink_->emit(std::move(event));
}

std::optional<JobError> DownloadQueue::why_offline() const {
    return offline_ ? offline_() : std::nullopt;
}

std::optional<JobError> DownloadQueue::hold_of(const Job& job) const {
    return reaches_server(job) ? why_offline() : std::nullopt;
}

void DownloadQueue::offline_changed() {
    std::lock_guard lock(mutex_);
    const auto offline = why_offline();
    const bool was_offline = std::exchange(offline_seen_, offline.has_value());
    if (shutting_down_) {
        return;
    }
    std::vector<Job> changed;
    for (Job& job : jobs_) {
        if (offline && job.status == JobStatus::running && reaches_server(job)) {
            auto running = running_.find(job.id);
            if (running == running_.end()) {
                continue;
            }
            // Back in the queue at once, as the exit puts it, saying why; the work stops at its
            // next step and says nothing more. It starts again once it has ended and the
            // launcher is online.
            job.status = JobStatus::queued;
            job.error = *offline;
            changed.push_back(job);
            running->second.gate->let_go();
            running->second.control->request_pause();
            running->second.stop.request_stop();
        } else if (offline && job.status == JobStatus::queued && !job.error &&
                   reaches_server(job)) {
            // Waiting, it says what for (a job queued before a start offline, say).
            job.error = *offline;
            changed.push_back(job);
        } else if (!offline && job.error &&
                   (job.status == JobStatus::queued || job.status == JobStatus::paused)) {
            // Only the reason gives a waiting job an error (a start drops it).
            job.error.reset();
            changed.push_back(job);
        }
    }
    if (!changed.empty()) {
        persist_or_note();
        for (const Job& job : changed) {
            emit_state(job);
        }
    }
    if (was_offline && !offline) {
        start_ready();
    }
}

std::vector<Job>::iterator DownloadQueue::find(std::uint64_t id) {
    return std::ranges::find(jobs_, id, &Job::id);
}

bool DownloadQueue::other_open_job(const std::string& slug, std::uint64_t except_id) const {
    return open_job_for(jobs_, slug, except_id);
}

void DownloadQueue::prune_finished() {
    prune_finished_jobs(jobs_);
}

bool DownloadQueue::discard_staging(const Job& job, const fsutil::Patience& patience) {
    // Only the folder the library's mark names holds the staging, as a job's start checks it: a
    // bare mount point while the drive is away, or another drive in its place, doesn't, and the
    // note stays for a start at which the drive is back. Looked at again after the touch, since
    // the drive may have gone meanwhile.
    library_dirs::LibraryDirs marks = marks_;
    marks.patience = patience;
    const fs::path library(job.library);
    const auto is_the_library = [&] {
        return library_dirs::claim(marks, library, library_dirs::Missing::leave).has_value();
    };
    if (!is_the_library()) {
        return false;
    }
    // The touch may outlive this call: it owns the queue, whose trash it hands the folder to.
    const bool answered =
        fsutil::answer_within(patience, library,
                              [self = shared_from_this(), library, slug = job.gameSlug,
                               uninstall = job.kind == JobKind::uninstall] {
                                  hand_staging_to(self->trash_, library, slug, uninstall);
                              })
            .has_value();
    if (!answered || !is_the_library()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    staging_to_discard_.drop(job);
    return true;
}

void DownloadQueue::record_in_library(const Job& job) {
    library_dirs::record_game(marks_, fs::path(job.library), job.gameSlug,
                              job.kind != JobKind::uninstall);
}

void DownloadQueue::reap_finished_threads() {
    std::erase_if(finished_threads_, [](std::thread& thread) {
        if (thread.get_id() == std::this_thread::get_id()) {
            return false;
        }
        // It recorded its outcome under the mutex we hold now, so it is only returning.
        thread.join();
        return true;
    });
}

void DownloadQueue::start_recovery(std::vector<fs::path> libraries) {
    {
        std::lock_guard lock(mutex_);
        for (Job& job : std::exchange(noted_at_open_, {})) {
            discarded(job);
            // A note is input: one of a folder that is no library folder (restored from another
            // computer, or of a folder taken out of the list since) stays noted, never acted on.
            // Nor is one of a relative path, which would be acted on from the working folder.
            const fs::path noted(job.library);
            if (!noted.is_absolute() || std::ranges::none_of(libraries, [&](const fs::path& l) {
                    return library_dirs::same_path(l, noted);
                })) {
                continue;
            }
            discarding_.insert(staging_of(job));
            discard_after_recovery_.push_back(std::move(job));
        }
    }
    // The recovery's threads end before the queue does; one that tells of a folder while the
    // queue goes tells no one.
    recovery_.start(std::move(libraries),
                    [queue = weak_from_this()](const fs::path& library, bool recovered) {
                        if (auto self = queue.lock()) {
                            self->folder_recovered(library, recovered);
                        }
                    });
    discard_recovered();
}

void DownloadQueue::recover_and_start(std::span<const fs::path> libraries) {
    start_recovery(std::vector<fs::path>(libraries.begin(), libraries.end()));
    recovery_.wait(closing_.get_token());
}

void DownloadQueue::folder_recovered(const fs::path& library, bool recovered) {
    // A folder that doesn't answer keeps its trash for a later start.
    if (recovered) {
        trash_.sweep(library);
    }
    discard_recovered();
}

void DownloadQueue::discard_recovered() {
    std::vector<Job> discards;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(discard_after_recovery_, [&](Job& job) {
            if (!recovery_.ready_for(fs::path(job.library))) {
                return false;
            }
            discards.push_back(std::move(job));
            return true;
        });
        start_ready();
    }
    for (const Job& job : discards) {
        discard_later(job);
    }
}

std::vector<Job> DownloadQueue::list() {
    std::lock_guard lock(mutex_);
    std::vector<Job> copies = jobs_;
    for (auto& job : copies) {
        if (auto running = running_.find(job.id); running != running_.end()) {
            job.progress = running->second.tracker->snapshot();
            job.buildId = running->second.tracker->build_id();
        }
    }
    return copies;
}

std::expected<Job, DownloadError> DownloadQueue::enqueue(JobKind kind, const std::string& slug,
                                                         const fs::path& library,
                                                         contracts::GameChannel channel,
                                                         std::uint64_t order) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(
            DownloadError(DownloadError::Library{fmt::format("not a game slug: {}", slug)}));
    }
    // Closed: not even the library folder's mark is written.
    if (closed_) {
        return std::unexpected(unsaved(file_, closed_reason));
    }
    // A library folder whose drive is away is refused here already; one that exists is marked,
    // so that the job writes only into it.
    if (auto claimed = library_dirs::claim(marks_, library, library_dirs::Missing::leave);
        !claimed) {
        return std::unexpected(std::move(claimed.error()));
    }
    const fs::path game = library / slug;
    // Read before the mutex is taken, within the patience: the folder may stop answering.
    std::string installed_build;
    if (runner_) {
        auto read = fsutil::answer_within(patience_, library, [runner = runner_, game] {
            return runner->installed_build_id(game);
        });
        if (!read) {
            return std::unexpected(not_answering(library));
        }
        installed_build = std::move(*read);
    }
    std::lock_guard lock(mutex_);
    reap_finished_threads();
    if (!config_.platform) {
        return std::unexpected(DownloadError(DownloadError::UnsupportedPlatform{}));
    }
    if (other_open_job(slug, 0)) {
        return std::unexpected(DownloadError(DownloadError::AlreadyQueued{}));
    }
    Job job;
    job.id = next_id_;
    next_id_ = next_id_ == UINT64_MAX ? next_id_ : next_id_ + 1;
    job.kind = kind;
    job.gameSlug = slug;
    job.library = library.string();
    job.channel = channel;
    job.platform = *config_.platform;
    job.status = JobStatus::queued;
    job.error = hold_of(job);
    job.buildId = std::move(installed_build);
    std::vector<Job> before = jobs_;
    // Before the first job asked for after it: its folder may have answered later than theirs.
    std::erase_if(order_of_,
                  [this](const auto& entry) { return find(entry.first) == jobs_.end(); });
    const auto at = order == 0 ? jobs_.end() : std::ranges::find_if(jobs_, [&](const Job& other) {
        const auto placed = order_of_.find(other.id);
        return placed != order_of_.end() && placed->second > order;
    });
    jobs_.insert(at, job);
    if (auto saved = commit(std::move(before), job.id); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    if (order != 0) {
        order_of_.emplace(job.id, order);
    }
    emit_state(job);
    start_ready();
    return job;
}

std::expected<void, DownloadError> DownloadQueue::pause(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto job = find(id);
    if (job == jobs_.end()) {
        return std::unexpected(DownloadError(DownloadError::JobNotFound{}));
    }
    if (job->status == JobStatus::queued) {
        std::vector<Job> before = jobs_;
        job->status = JobStatus::paused;
        const Job paused = *job;
        if (auto saved = commit(std::move(before), next_id_); !saved) {
            return saved;
        }
        emit_state(paused);
    } else if (job->status == JobStatus::running) {
        if (auto running = running_.find(id); running != running_.end()) {
            // Paused for the player at once, and saved like a job's own end: the work stops at
            // its next step, and says nothing more. A resume from here wins; the job starts
            // again once that work has ended.
            job->status = JobStatus::paused;
            const Job paused = *job;
            persist_or_note();
            emit_state(paused);
            running->second.gate->let_go();
            running->second.control->request_pause();
            running->second.stop.request_stop();
        }
    }
    return {};
}

std::expected<void, DownloadError> DownloadQueue::resume(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    reap_finished_threads();
    auto job = find(id);
    if (job == jobs_.end()) {
        return std::unexpected(DownloadError(DownloadError::JobNotFound{}));
    }
    if (other_open_job(job->gameSlug, id)) {
        return std::unexpected(DownloadError(DownloadError::AlreadyQueued{}));
    }
    if (job->status == JobStatus::paused || job->status == JobStatus::failed) {
        std::vector<Job> before = jobs_;
        job->status = JobStatus::queued;
        job->error = hold_of(*job);
        const Job queued = *job;
        if (auto saved = commit(std::move(before), next_id_); !saved) {
            return saved;
        }
        emit_state(queued);
        start_ready();
    }
    return {};
}

std::expected<void, DownloadError> DownloadQueue::cancel(std::uint64_t id) {
    std::optional<Job> discard;
    {
        auto cancelled = cancel_locked(id, discard);
        if (!cancelled || !discard) {
            return cancelled;
        }
    }
    {
        // Not beside its folder's recovery at the start, which may be putting a swap of the game
        // right: once that has ended.
        std::lock_guard lock(mutex_);
        if (!recovery_.ready_for(fs::path(discard->library))) {
            discard_after_recovery_.push_back(std::move(*discard));
            return {};
        }
    }
    discard_later(*discard);
    return {};
}

fsutil::Patience DownloadQueue::until_exit() const {
    fsutil::Patience patience = patience_;
    patience.stop = closing_.get_token();
    return patience;
}

void DownloadQueue::discard_later(const Job& job) {
    std::unique_lock lock(mutex_);
    if (!shutting_down_) {
        const auto staging = staging_of(job);
        if (auto at_work = discards_.find(staging); at_work != discards_.end()) {
            // Another note of the same staging (ids start again at 1): its thread takes this one
            // after, never two at once in one game's folder.
            at_work->second.waiting.push_back(job);
            return;
        }
        try {
            // Started under the mutex, which it takes to look for more: its entry is in
            // `discards_` by then.
            std::thread thread([self = shared_from_this(), staging, first = job] {
                name_thread("discard-", first.id);
                std::optional<Job> next = first;
                while (next) {
                    const Job noted = std::move(*next);
                    next.reset();
                    self->discard_staging(noted, self->until_exit());
                    std::lock_guard done(self->mutex_);
                    self->discarded(noted);
                    // Gone when the exit took the thread: what waits stays noted for the next
                    // start.
                    auto mine = self->discards_.find(staging);
                    if (mine == self->discards_.end()) {
                        return;
                    }
                    if (!mine->second.waiting.empty()) {
                        next = std::move(mine->second.waiting.front());
                        mine->second.waiting.pop_front();
                    } else {
                        self->finished_threads_.push_back(std::move(mine->second.thread));
                        self->discards_.erase(mine);
                    }
                    self->start_ready();
                }
            });
            discards_[staging].thread = std::move(thread);
            return;
        } catch (const std::system_error&) {
            // No thread to spare: here, as before there were threads for it.
        }
        lock.unlock();
        discard_staging(job, until_exit());
        lock.lock();
    }
    discarded(job);
    start_ready();
}

void DownloadQueue::discarded(const Job& job) {
    if (auto found = discarding_.find(staging_of(job)); found != discarding_.end()) {
        discarding_.erase(found);
    }
}

bool DownloadQueue::let_go_work_of(const std::string& slug) const {
    return std::ranges::any_of(working_,
                               [&](const auto& entry) { return entry.first.first == slug; });
}

bool DownloadQueue::game_at_work(const std::string& slug) const {
    return let_go_work_of(slug) || std::ranges::any_of(running_, [&](const auto& entry) {
               return entry.second.slug == slug;
           });
}

std::expected<void, DownloadError> DownloadQueue::cancel_locked(std::uint64_t id,
                                                                std::optional<Job>& discard) {
    std::lock_guard lock(mutex_);
    reap_finished_threads();
    auto job = find(id);
    if (job == jobs_.end()) {
        return std::unexpected(DownloadError(DownloadError::JobNotFound{}));
    }
    const auto running = running_.find(id);
    switch (job->status) {
        case JobStatus::running:
        case JobStatus::queued:
        case JobStatus::paused:
        case JobStatus::failed: {
            if (job->status == JobStatus::running && running == running_.end()) {
                break;
            }
            std::vector<Job> before = jobs_;
            // A failed job keeps why it failed; a waiting one's reason was only what it waited
            // for.
            if (job->status != JobStatus::failed) {
                job->error.reset();
            }
            job->status = JobStatus::cancelled;
            const Job cancelled = *job;
            prune_finished();
            if (running != running_.end()) {
                // Its work still runs (a running job, or a paused one whose work is stopping):
                // cancelled for the player at once, saved like a job's own end, and the job's
                // thread takes the staging aside once the work has ended.
                persist_or_note();
                staging_to_discard_.note(cancelled);
                emit_state(cancelled);
                running->second.gate->let_go();
                running->second.control->request_cancel();
                running->second.stop.request_stop();
                break;
            }
            // Stored first: a cancel the file does not hold leaves the staging in place.
            if (auto saved = commit(std::move(before), next_id_); !saved) {
                return saved;
            }
            staging_to_discard_.note(cancelled);
            emit_state(cancelled);
            // Work let go in the game's folder takes it aside when it ends; otherwise the
            // caller hands it to the trash.
            if (!let_go_work_of(cancelled.gameSlug)) {
                discarding_.insert(staging_of(cancelled));
                discard = cancelled;
            }
            start_ready();
            break;
        }
        case JobStatus::done:
        case JobStatus::cancelled:
            break;
    }
    return {};
}

std::expected<void, DownloadError> DownloadQueue::move_job(std::uint64_t id,
                                                           std::uint64_t position) {
    std::lock_guard lock(mutex_);
    auto job = find(id);
    if (job == jobs_.end()) {
        return std::unexpected(DownloadError(DownloadError::JobNotFound{}));
    }
    std::vector<Job> before = jobs_;
    Job moved = std::move(*job);
    jobs_.erase(job);
    const auto at = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(position, jobs_.size()));
    jobs_.insert(jobs_.begin() + at, std::move(moved));
    return commit(std::move(before), next_id_);
}

void DownloadQueue::set_connections(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    config_.connections = bounded_connections(count);
}

std::uint32_t DownloadQueue::connections() {
    std::lock_guard lock(mutex_);
    return config_.connections;
}

std::optional<std::string> DownloadQueue::game_of(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto job = find(id);
    return job == jobs_.end() ? std::nullopt : std::optional<std::string>(job->gameSlug);
}

bool DownloadQueue::library_in_use(const fs::path& library) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(jobs_, [&](const Job& job) {
        return is_open(job.status) && library_dirs::same_path(fs::path(job.library), library);
    });
}

// What a job's thread hands the work it runs: the work owns them, so they outlive a job's thread
// that let the work go.
struct DownloadQueue::JobParts {
    std::shared_ptr<JobControl> control;
    std::shared_ptr<ProgressTracker> tracker;
    std::shared_ptr<ChunkSourceSlot> source;
    // The job's gate in front of the queue's (its events and its chunk source), let go with
    // the work, which then reaches nothing outside the queue.
    std::shared_ptr<ExitGate> gate;
};

// How the work ended, told to the job's thread; the work keeps it alive once let go.
struct DownloadQueue::WorkEnd {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<std::expected<json::Value, DownloadError>> outcome;
    // Set by the job's thread when it lets the work go, before the work's end: the work then
    // ends itself (`end_let_go`).
    bool let_go = false;
    // Set when the work is let go: its folder counts as not answering until the work ends.
    fsutil::StuckFolders::Hold stuck;
};

void DownloadQueue::start_ready() {
    if (shutting_down_) {
        return;
    }
    const bool offline = why_offline().has_value();
    while (running_.size() < config_.maxParallelJobs) {
        // A game whose cancelled staging is being taken aside waits for it, and one whose work
        // still runs (stopping after a pause, or let go) waits for that: it would start on
        // that staging.
        // And a job into a folder whose recovery at the start goes on waits for it, and one
        // that reaches the server waits while the launcher is offline.
        auto job = std::ranges::find_if(jobs_, [this, offline](const Job& j) {
            return j.status == JobStatus::queued && !discarding_.contains(staging_of(j)) &&
                   recovery_.ready_for(fs::path(j.library)) && !game_at_work(j.gameSlug) &&
                   !(offline && reaches_server(j));
        });
        if (job == jobs_.end()) {
            break;
        }
        job->status = JobStatus::running;
        job->error.reset();
        // A cancelled run's staging that a silent folder kept is this run's to take up.
        staging_to_discard_.drop_game(job->gameSlug, fs::path(job->library));
        auto parts = std::make_shared<JobParts>();
        parts->control = std::make_shared<JobControl>();
        parts->gate = std::make_shared<ExitGate>(sink_, nullptr);
        parts->tracker =
            std::make_shared<ProgressTracker>(parts->gate, job->gameSlug, job->buildId, clock_);
        // The job reaches the chunk source through its gate and the queue's, which the exit may
        // close.
        parts->source = std::make_shared<ChunkSourceSlot>();
        if (auto gated = gate_->source(*slot_)) {
            ChunkSourceSlot queue_gated;
            queue_gated.set(std::move(*gated));
            if (auto job_gated = parts->gate->source(queue_gated)) {
                parts->source->set(std::move(*job_gated));
            }
        }
        JobRun run{*job, config_, *parts->control, *parts->tracker, limiter_, *parts->source};
        const std::uint64_t id = job->id;
        std::stop_source stop;
        try {
            std::thread worker([self = shared_from_this(), id, run = std::move(run), parts,
                                stop = stop.get_token()]() mutable {
                self->run_job(id, std::move(run), std::move(parts), std::move(stop));
            });
            running_.emplace(id, RunningJob{job->gameSlug, parts->control, parts->tracker,
                                            parts->gate, std::move(worker), stop});
        } catch (const std::system_error& error) {
            // No thread: the job cannot run now, and says why.
            job->status = JobStatus::failed;
            job->error = queue::job_error(DownloadError::io(error.code()));
            emit_state(*job);
            prune_finished();
            persist_or_note();
            return;
        }
    }
    persist_or_note();
}

void DownloadQueue::run_job(std::uint64_t id, JobRun run, std::shared_ptr<JobParts> parts,
                            std::stop_token stop) {
    name_thread("download-", id);
    gate_->running(1);
    Watched watched = execute(run, parts, stop);
    gate_->running(-1);
    if (watched.let_go) {
        return;  // recorded as it was let go; the work ends on its own
    }
    // Whether it was cancelled is read under the mutex, where a cancel is recorded: one that
    // comes after the outcome is recorded finds the job ended and discards the staging itself.
    {
        std::lock_guard lock(mutex_);
        if (watched.outcome || parts->control->request() != JobControl::Request::cancel) {
            record_outcome(id, std::move(watched.outcome), *parts->tracker);
            return;
        }
    }
    // A cancelled job's staging goes to the trash without the mutex: the job still counts as
    // at work, so nothing else starts on its game meanwhile.
    discard_staging(run.job, until_exit());
    std::lock_guard lock(mutex_);
    record_outcome(id, std::move(watched.outcome), *parts->tracker);
}

void DownloadQueue::record_outcome(std::uint64_t id,
                                   std::expected<json::Value, DownloadError> outcome,
                                   ProgressTracker& tracker) {
    if (auto entry = running_.find(id); entry != running_.end()) {
        // Taken by `shutdown` to join, or here to join later.
        if (entry->second.worker.joinable()) {
            finished_threads_.push_back(std::move(entry->second.worker));
        }
        running_.erase(entry);
    }
    const bool back_to_queue = shutting_down_;

    auto job = find(id);
    if (job == jobs_.end()) {
        start_ready();
        return;
    }
    job->progress = tracker.snapshot();
    job->buildId = tracker.build_id();
    if (job->status != JobStatus::running && !outcome) {
        // The player paused, cancelled or resumed it meanwhile, or the exit put it back in the
        // queue: that stands, since the folder holds no new build.
        persist_or_note();
        start_ready();
        return;
    }
    bool announce = true;
    if (outcome) {
        // Also over a pause, a cancel or the exit that came too late: the folder holds the
        // build, and the records say so.
        record_in_library(*job);
        staging_to_discard_.drop(*job);
        job->error.reset();
        job->status = JobStatus::done;
        job->report = std::move(*outcome);
    } else if (outcome.error().is<DownloadError::Paused>()) {
        job->status = back_to_queue ? JobStatus::queued : JobStatus::paused;
        announce = !back_to_queue;
    } else if (outcome.error().is<DownloadError::Cancelled>()) {
        job->status = JobStatus::cancelled;
    } else if (back_to_queue) {
        // At exit the account's requests end before this job sees its pause, and such a
        // failure is the exit's doing: the job runs again at the next start.
        job->status = JobStatus::queued;
        announce = false;
    } else {
        job->status = JobStatus::failed;
        job->error = queue::job_error(outcome.error());
    }
    if (announce) {
        emit_state(*job);
    }
    prune_finished();
    persist_or_note();
    start_ready();
}

DownloadQueue::Watched DownloadQueue::execute(const JobRun& run,
                                              const std::shared_ptr<JobParts>& parts,
                                              const std::stop_token& stop) {
    if (!runner_) {
        return {std::unexpected(DownloadError(DownloadError::Io{"no job runner"}))};
    }
    // Every program that runs the queue checks the folder where the job starts, right before
    // the runner touches it: the drive may have gone since the enqueue. An uninstall makes
    // nothing; the others make a folder nobody made yet (the default one, at the first install).
    // A folder that doesn't answer fails the job after the bound, or sooner when the job is
    // paused or cancelled (at exit too): then it stopped as asked.
    const auto missing = run.job.kind == JobKind::uninstall ? library_dirs::Missing::leave
                                                            : library_dirs::Missing::make;
    library_dirs::LibraryDirs marks = marks_;
    marks.patience.stop = stop;
    const fs::path library(run.job.library);
    const auto stopped_or = [&run](DownloadError error) -> Watched {
        if (auto asked = run.control.check(); !asked) {
            return {std::unexpected(std::move(asked.error()))};
        }
        return {std::unexpected(std::move(error))};
    };
    if (auto claimed = library_dirs::claim(marks, library, missing); !claimed) {
        return stopped_or(std::move(claimed.error()));
    }
    // What counts as not answering should the work go silent: the library folder, or only the
    // game's folder when that is a drive of its own.
    const fs::path game = library / run.job.gameSlug;
    auto own = fsutil::answer_within(marks.patience, game,
                                     [library, game] { return own_drive(library, game); });
    if (!own) {
        return stopped_or(not_answering(library));
    }
    return watch(run, parts, *own ? game : library);
}

DownloadQueue::Watched DownloadQueue::watch(const JobRun& run,
                                            const std::shared_ptr<JobParts>& parts,
                                            const fs::path& held) {
    auto end = std::make_shared<WorkEnd>();
    // Every drive call of the work, on any of its threads, is timed here; a flush's drive is
    // looked at once it has waited a quarter of the bound.
    auto stalls = std::make_shared<fsutil::StallWatch>(
        std::max<std::chrono::milliseconds>(patience_.bound / 4, min_stall_check));
    std::thread work;
    try {
        // The work owns the queue (its limiter, runner and trash) and the job's parts.
        work = std::thread([self = shared_from_this(), run, parts, end, stalls] {
            name_thread("job-", run.job.id);
            auto outcome = [&] {
                const fsutil::StallWatch::OnThisThread working(stalls);
                return self->runner_->execute(run);
            }();
            bool let_go = false;
            {
                std::lock_guard lock(end->mutex);
                end->outcome = std::move(outcome);
                let_go = end->let_go;
                end->changed.notify_all();
            }
            if (let_go) {
                self->end_let_go(run.job, *parts, *end);
            }
        });
    } catch (const std::system_error& error) {
        return {std::unexpected(DownloadError::io(error.code()))};
    }
    const auto ended_within = [&end](const std::stop_token& until, std::chrono::nanoseconds wait) {
        std::unique_lock lock(end->mutex);
        return end->changed.wait_for(lock, until, wait,
                                     [&end] { return end->outcome.has_value(); });
    };
    // Neither a pause nor a cancel ends this wait: both took effect for the player already,
    // and the work stops at its next step. Only silence does, or the exit's short wait.
    const std::chrono::nanoseconds every = std::clamp<std::chrono::milliseconds>(
        patience_.bound / 8, min_stall_check, max_stall_check);
    const std::stop_token exiting = exiting_.get_token();
    std::optional<std::chrono::steady_clock::time_point> exit_asked;
    std::optional<DownloadError> let_go;
    while (!let_go) {
        std::chrono::nanoseconds wait = every;
        std::stop_token until = exiting;
        if (exit_asked) {
            const auto left = *exit_asked + pause_wait_ - std::chrono::steady_clock::now();
            wait = std::clamp<std::chrono::nanoseconds>(left, {}, every);
            until = {};
        }
        if (ended_within(until, wait)) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (exiting.stop_requested() && !exit_asked) {
            exit_asked = now;
        }
        if (exit_asked && now - *exit_asked >= pause_wait_) {
            let_go = DownloadError(DownloadError::Paused{});
        } else if (auto waited = stalls->longest_wait(); waited && *waited >= patience_.bound) {
            let_go = not_answering(fs::path(run.job.library));
        }
    }
    if (let_go) {
        std::lock_guard queue_lock(mutex_);
        std::unique_lock lock(end->mutex);
        // Work that ended meanwhile is not let go: its outcome is the job's.
        if (!end->outcome) {
            // It makes no drive call more (each is refused; only the call it is held in lands
            // when the drive answers), stops at its next step, says nothing more and asks the
            // chunk source nothing; its folder counts as not answering until it has ended, and
            // its game runs again only then.
            end->let_go = true;
            stalls->give_up();
            end->stuck = fsutil::StuckFolders::Hold(patience_.stuck, held);
            lock.unlock();
            parts->control->request_pause();
            parts->gate->let_go();
            work.detach();
            ++working_[staging_of(run.job)];
            let_go_ = true;
            record_outcome(run.job.id, std::unexpected(*let_go), *parts->tracker);
            return {std::unexpected(std::move(*let_go)), true};
        }
    }
    work.join();
    std::lock_guard lock(end->mutex);
    return {std::move(*end->outcome)};
}

void DownloadQueue::end_let_go(const Job& job, const JobParts& parts, WorkEnd& end) {
    const auto& outcome = *end.outcome;
    bool discard = false;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            // The next start owns the queue; the folder's journal is recovered there.
            working_.erase(staging_of(job));
            return;
        }
        // Whether or not the job is still listed (it may have been pruned meanwhile), the
        // folder's games are recorded and a noted staging goes: by the queue, since the work's
        // own calls were refused.
        if (outcome) {
            record_in_library(job);
            staging_to_discard_.drop(job);
        } else if (staging_to_discard_.contains(job)) {
            discard = true;
            discarding_.insert(staging_of(job));
        }
        if (auto found = find(job.id); found != jobs_.end()) {
            if (outcome && found->status != JobStatus::done) {
                // Its swap was committed as it was let go: the folder holds the build, and the
                // record says so.
                found->status = JobStatus::done;
                found->error.reset();
                found->report = *outcome;
                found->progress = parts.tracker->snapshot();
                found->buildId = parts.tracker->build_id();
                emit_state(*found);
                prune_finished();
                persist_or_note();
            }
        }
    }
    // The folder answers again.
    end.stuck = {};
    if (discard) {
        discard_staging(job, until_exit());
    }
    std::lock_guard lock(mutex_);
    if (auto working = working_.find(staging_of(job));
        working != working_.end() && --working->second == 0) {
        working_.erase(working);
    }
    if (discard) {
        discarded(job);
    }
    start_ready();
}

void DownloadQueue::shutdown() {
    exiting_.request_stop();
    closing_.request_stop();
    // Its threads only wait for their folders, which the stop ends.
    recovery_.stop();
    std::vector<std::thread> stopping;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
        bool requeued = false;
        for (auto& [id, entry] : running_) {
            // At once: a job that was running starts again at the next run; one the player
            // paused or cancelled stays so. Its work is asked to pause and waited for briefly.
            if (auto job = find(id); job != jobs_.end() && job->status == JobStatus::running) {
                job->status = JobStatus::queued;
                requeued = true;
            }
            entry.control->request_pause();
            entry.stop.request_stop();
            stopping.push_back(std::move(entry.worker));
        }
        if (requeued) {
            persist_or_note();
        }
        finished = std::move(finished_threads_);
        finished_threads_.clear();
        for (auto& [staging, discarding] : discards_) {
            finished.push_back(std::move(discarding.thread));
        }
        discards_.clear();
    }
    // Recorded already and only returning, or taking a staging aside, which the exit's stop
    // ends.
    for (auto& worker : finished) {
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
            worker.join();
        }
    }
    // A job's thread never waits on a folder: it lets its work go after `pause_wait` when the
    // work is held in one, records the job and ends.
    for (auto& worker : stopping) {
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
            worker.join();
        }
    }
    bool close_gate = false;
    {
        std::lock_guard lock(mutex_);
        close_gate = let_go_;
        // What a job ended with while the disk was full would otherwise wait for a change that
        // no longer comes: the next start would run a job the player cancelled, say.
        if (unsaved_) {
            persist_or_note();
        }
        // So are the notes of a cancel whose staging is still to go: the next start takes it
        // aside.
        staging_to_discard_.write_unwritten();
        shut_down_ = true;
    }
    if (close_gate) {
        // The frame the sink and the source lead into may be gone before the work wakes.
        gate_->close();
    }
    // After the jobs, whose cancels may still have handed over a folder.
    trash_.stop();
}

void DownloadQueue::close() {
    shutdown();
    // Under the mutex, which every write of the file holds: none comes after.
    std::lock_guard lock(mutex_);
    closed_ = true;
    staging_to_discard_.close();
    lock_.release();
}

bool DownloadQueue::trash_idle() {
    {
        std::lock_guard lock(mutex_);
        // A cancelled job's staging waits to be taken aside, or for its work to end first.
        if (!discarding_.empty() || std::ranges::any_of(running_, [](const auto& entry) {
                return entry.second.control->request() == JobControl::Request::cancel;
            })) {
            return false;
        }
        // Only a note of the staging that work let go works on: that work takes it aside when it
        // ends. Any other note (another folder, or one never acted on) waits for nothing here.
        for (const Job& job : staging_to_discard_.all()) {
            if (working_.contains(staging_of(job))) {
                return false;
            }
        }
    }
    return trash_.idle();
}

namespace queue {

namespace {

class EngineRunner final : public JobRunner {
  public:
    EngineRunner(contracts::TrustedKeys keys, std::shared_ptr<const fetch::StorageClient> client)
        : keys_(keys), engine_(std::move(keys)), client_(std::move(client)) {}

    std::expected<json::Value, DownloadError> execute(const JobRun& run) override {
        const fs::path game = fs::path(run.job.library) / run.job.gameSlug;
        if (run.job.kind == JobKind::uninstall) {
            auto report = engine_.uninstall(game, run.control, run.tracker);
            if (!report) {
                return std::unexpected(report.error());
            }
            return json::to_value(*report);
        }
        auto source = run.slot.get();
        if (!source) {
            return std::unexpected(source.error());
        }
        JobEnv env{game,
                   *source,
                   client_,
                   run.limiter,
                   run.config.retry,
                   run.control,
                   run.tracker,
                   run.config.disk_space,
                   run.config.connections,
                   net::system_sleeper(),
                   {}};
        if (run.job.kind == JobKind::repair) {
            auto report = engine_.repair(env);
            if (!report) {
                return std::unexpected(report.error());
            }
            return json::to_value(*report);
        }
        auto report = engine_.install_or_update(
            env, install::InstallJob{run.job.gameSlug, run.job.platform, run.job.channel,
                                     run.job.kind == JobKind::update});
        if (!report) {
            return std::unexpected(report.error());
        }
        return json::to_value(*report);
    }

    std::string installed_build_id(const fs::path& game) override {
        auto loaded = install::state::read(keys_, game, game.filename().string());
        return loaded ? loaded->state.buildId : std::string();
    }

  private:
    contracts::TrustedKeys keys_;
    install::Engine engine_;
    std::shared_ptr<const fetch::StorageClient> client_;
};

}  // namespace

std::shared_ptr<JobRunner> engine_runner(contracts::TrustedKeys keys,
                                         std::shared_ptr<const fetch::StorageClient> client) {
    return std::make_shared<EngineRunner>(std::move(keys), std::move(client));
}

}  // namespace queue

}  // namespace download

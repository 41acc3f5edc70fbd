// The play service: its parts, the running-game map, its watcher threads, the force stop and
// the events every part sends.
#include "play/play_service.h"

#include <signal.h>

#include <cerrno>

#include "json/record_codec.h"
#include "play/failures.h"
#include "play/process.h"
#include "saves/failures.h"

template struct json::RecordCodec<play::RunningGame>;

namespace play {

// The old thread is finished before the new one moves in. Plain assignment would join it, which
// can't work when this runs on that very thread.
WatcherThread& WatcherThread::operator=(WatcherThread&& other) noexcept {
    if (this != &other) {
        finish();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

WatcherThread::~WatcherThread() {
    finish();
}

// Asks the thread to stop and waits for its end. Does nothing when no thread is held, so repeated
// calls are harmless.
void WatcherThread::finish() {
    if (!thread_.joinable()) {
        return;
    }
    thread_.request_stop();
    // A thread can't join itself. When the last owner goes away on the watcher thread, it is
    // detached and ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

// Members are initialised in the order the class declares them, so config_ and play_dir_ must come
// before saves_, which reads them. access and clock are copied into saves_ before they are moved
// into their own members. A null access gives saves_ an empty callback.
PlayService::PlayService(const std::filesystem::path& data_dir,
                         std::shared_ptr<const PlayAccess> access,
                         std::shared_ptr<PlayEvents> events,
                         std::shared_ptr<const core::Clock> clock,
                         std::shared_ptr<const settings::SettingsStore> settings,
                         PlayServiceConfig config)
    : config_(std::move(config)),
      play_dir_(data_dir / "play"),
      news_dir_(data_dir / "news"),
      saves_(play_dir_, config_.deviceName, config_.dirs, clock, config_.stop, config_.answerWait,
             access ? saves::SaveSync::SignedInNow([access] { return access->account_id(); })
                    : saves::SaveSync::SignedInNow{}),
      sessions_(play_dir_ / sessions_file),
      access_(std::move(access)),
      events_(std::move(events)),
      clock_(std::move(clock)),
      settings_(std::move(settings)) {}

std::shared_ptr<PlayService> PlayService::create(
    const std::filesystem::path& data_dir, std::shared_ptr<const PlayAccess> access,
    std::shared_ptr<PlayEvents> events, std::shared_ptr<const core::Clock> clock,
    std::shared_ptr<const settings::SettingsStore> settings, PlayServiceConfig config) {
    return std::shared_ptr<PlayService>(new PlayService(data_dir, std::move(access),
                                                        std::move(events), std::move(clock),
                                                        std::move(settings), std::move(config)));
}

// Reserves the slug with an empty entry, meaning a launch under way without a game yet. Test and
// insert happen under one lock, so of two launches of the same game only one gets true. A launch
// that fails must give the slug back with remove().
bool PlayService::begin_launch(std::string_view slug) {
    const std::lock_guard lock(running_mutex_);
    return running_.try_emplace(std::string(slug), std::nullopt).second;
}

// The counter rises only when the slug had no game before, either absent or just reserved.
// Replacing a running game leaves it alone.
void PlayService::set_running(RunningGame game) {
    const std::lock_guard lock(running_mutex_);
    // Copied out because game itself is moved into the map below.
    std::string slug = game.gameSlug;
    const auto found = running_.find(slug);
    if ((found == running_.end() || !found->second) && config_.runningGames) {
        ++*config_.runningGames;
    }
    running_.insert_or_assign(std::move(slug), std::move(game));
}

// The caller must hold running_mutex_. A reserved entry was never counted, so erasing it doesn't
// lower the counter.
void PlayService::erase_locked(RunningMap::iterator entry) {
    if (entry->second && config_.runningGames) {
        --*config_.runningGames;
    }
    running_.erase(entry);
}

// notify_idle() runs after running_mutex_ is released. wait_idle() takes idle_mutex_ first and
// running_mutex_ inside it, so the reverse order here could deadlock.
void PlayService::remove(std::string_view slug) {
    {
        const std::lock_guard lock(running_mutex_);
        if (const auto found = running_.find(slug); found != running_.end()) {
            erase_locked(found);
        }
    }
    notify_idle();
}

// The session id must match, so the late end of an old session can't remove a newer run of the
// same game. A reserved entry also stays.
void PlayService::remove_session(std::string_view slug, std::string_view session_id) {
    {
        const std::lock_guard lock(running_mutex_);
        const auto found = running_.find(slug);
        if (found != running_.end() && found->second && found->second->sessionId == session_id) {
            erase_locked(found);
        }
    }
    notify_idle();
}

// Also true while a launch is only reserved, whereas running() lists just the games that have
// started.
bool PlayService::is_running(std::string_view slug) const {
    const std::lock_guard lock(running_mutex_);
    return running_.contains(slug);
}

std::vector<RunningGame> PlayService::running() const {
    std::vector<RunningGame> games;
    const std::lock_guard lock(running_mutex_);
    for (const auto& [slug, game] : running_) {
        if (game) {
            games.push_back(*game);  // the map's order is the slugs' byte order
        }
    }
    return games;
}

// The outer optional is empty when the slug is unknown, the inner one while its launch is under
// way. The result is a copy, usable without the lock.
std::optional<std::optional<RunningGame>> PlayService::entry(std::string_view slug) const {
    const std::lock_guard lock(running_mutex_);
    const auto found = running_.find(slug);
    if (found == running_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The empty lock closes a gap: a waiter holds idle_mutex_ from its check until it sleeps, and a
// notification sent in between would be lost.
void PlayService::notify_idle() {
    { const std::lock_guard lock(idle_mutex_); }
    idle_.notify_all();
}

// The watcher is moved out under the lock but joined outside it, so that it can still take
// watchers_mutex_ while it ends. The lists are emptied only after the join, and their contents are
// destroyed without the lock as well.
void PlayService::stop_watchers() {
    WatcherThread watcher;
    {
        const std::lock_guard lock(watchers_mutex_);
        watcher = std::move(watcher_);
        watching_ = false;
        watchers_stopped_ = true;
    }
    watcher.request_stop();
    watcher = WatcherThread();  // joined: it wakes from its wait at once
    std::list<WatchedGame> watched;
    std::vector<Exiting> exiting;
    {
        const std::lock_guard lock(watchers_mutex_);
        watched.swap(watched_);
        exiting.swap(exiting_);
    }
    exiting.clear();  // after-exit work under way ends first
    watched.clear();
    notify_idle();
}

// A game whose exit work is listed but done no longer counts.
bool PlayService::watcher_active(std::string_view slug) const {
    const std::lock_guard lock(watchers_mutex_);
    return std::ranges::any_of(watched_,
                               [&](const WatchedGame& g) { return g.session.gameSlug == slug; }) ||
           std::ranges::any_of(exiting_,
                               [&](const Exiting& e) { return e.slug == slug && !*e.done; });
}

// Returns false if the game is still busy at the deadline. The condition takes the other two
// mutexes while idle_mutex_ is held, so nobody may call notify_idle() while holding either.
bool PlayService::wait_idle(std::string_view slug,
                            std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(idle_mutex_);
    return idle_.wait_until(lock, deadline,
                            [&] { return !is_running(slug) && !watcher_active(slug); });
}

bool is_running(const PlayService& service, std::string_view slug) {
    return service.is_running(slug);
}

std::vector<RunningGame> running(const PlayService& service) {
    return service.running();
}

// Kills the game's whole process group. A process already gone counts as success, and the map
// entry is left in place.
std::expected<void, core::CoreError> force_stop(const PlayService& service, std::string_view slug,
                                                bool confirm) {
    if (!confirm) {
        return std::unexpected(core::CoreError::from(failures::confirm_required));
    }
    const auto entry = service.entry(slug);
    if (!entry || !*entry) {
        return std::unexpected(core::CoreError::from(failures::not_running));
    }
    const std::int32_t pid = (*entry)->pid;
    const std::uint64_t recorded = (*entry)->processStart;
    // The pid is negated for kill(): 0 would signal the caller's own group, and a negative one
    // would turn into the id of a single process.
    if (pid <= 0) {
        return std::unexpected(core::CoreError::from(failures::stop_failed, {"bad pid"}));
    }
    bool alive = false;
    switch (process::liveness(pid, recorded)) {
        case process::Liveness::same_process:
        case process::Liveness::group_only:
            alive = true;
            break;
        case process::Liveness::stranger:
            // Without a recorded start time the pid's own group still tells.
            alive = recorded == 0 && process::group_alive(static_cast<std::uint32_t>(pid));
            break;
        case process::Liveness::gone:
            break;
    }
    // A stranger with a recorded start time leaves alive false, so a reused pid is not signalled.
    if (alive && ::kill(-pid, SIGKILL) != 0) {
        // Saved at once, before another call can overwrite it.
        const int err = errno;
        if (err != ESRCH) {  // ESRCH: the game ended on its own meanwhile
            return std::unexpected(core::CoreError::from(
                failures::stop_failed, {std::error_code(err, std::generic_category()).message()}));
        }
    }
    return {};
}

// Returns what could not be stored, for the caller to report.
std::vector<core::CoreError> shutdown(PlayService& service) {
    service.stop_watchers();
    // Last, after every after-exit work: the play time and the sync states the disk refused.
    std::vector<core::CoreError> lost = sessions::close(service.sessions());
    const auto& saves = service.saves();
    // A sync that still holds the lock ends at the exit's stop, but one may be held where no stop
    // reaches (a server that doesn't answer, a share that stopped): the exit waits for it only
    // briefly, and the states it can't write then are lost as those the disk refuses.
    const auto guard = saves.sync_lock().lock_within(exit_sync_wait);
    // Without the lock nothing may be written, so each held state is reported as lost. Otherwise
    // guard keeps the lock until the return, which covers the writing below.
    if (!guard) {
        for (const auto& [slug, state] : saves.held().all()) {
            lost.push_back(core::CoreError::from(saves::failures::state_lost_busy, {slug}));
        }
        return lost;
    }
    for (const auto& [slug, why] : saves::sync::write_held(saves)) {
        lost.push_back(saves::sync::not_stored(saves, slug, why, saves::failures::state_lost_full,
                                               saves::failures::state_lost));
    }
    return lost;
}

void emit_state(const PlayService& service, std::string_view slug, ipc::PlayPhase phase,
                std::optional<std::string> error, std::optional<ipc::CommandError> playtime_error) {
    service.events().emit(ipc::PlayStatePayload{std::string(slug), phase, std::move(error),
                                                std::move(playtime_error)});
}

// The result is dropped when another account is signed in by now, so nobody sees the sync of
// someone else.
void emit_saves(const PlayService& service, std::string_view slug, ipc::SyncPhase phase,
                const std::expected<ipc::SyncOutcome, core::CoreError>& result,
                const saves::sync::AccountId& account) {
    if (service.access().account_id() != account) {
        return;
    }
    ipc::PlaySavesPayload payload{std::string(slug), phase, std::nullopt, std::nullopt};
    if (result) {
        // A conflict sends two events: the conflict itself, then the ordinary payload with the
        // same outcome.
        if (const auto* conflict = std::get_if<ipc::SyncConflict>(&*result)) {
            service.events().emit(
                ipc::PlaySaveConflictPayload{std::string(slug), conflict->conflict});
        }
        payload.outcome = *result;
    } else {
        payload.error = ipc::CommandError{result.error().code(), result.error().message()};
    }
    service.events().emit(payload);
}

}  // namespace play

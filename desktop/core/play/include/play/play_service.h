// PlayService: the one object through which the application reaches games that are launching
// or running, their play sessions and their cloud saves. It owns the session store, the
// cloud-save engine, the running-game map and the watcher threads, and meets the account and
// the user interface only through PlayAccess and PlayEvents. A running game is written to the
// page as it is, without the process start time it keeps for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account_access/play_access.h"
#include "common/clock.h"
#include "common/core_error.h"
#include "ipc/play_events.h"
#include "ipc/results.h"
#include "ipc/save_conflict.h"
#include "json/record.h"
#include "play/session_records.h"
#include "play/sessions.h"
#include "play/spawn.h"
#include "saves/roots.h"
#include "saves/sync_state.h"
#include "settings/settings_store.h"

namespace play {

struct PlayServiceConfig {
    std::string deviceName;
    std::optional<saves::roots::SaveRootDirs> dirs;
    std::chrono::milliseconds pollInterval{1000};        // a watcher's look at its game
    std::chrono::milliseconds heartbeatInterval{30000};  // refresh of a session's last-seen time
    std::chrono::milliseconds retryInterval{300000};     // the background retries' pause
    // The number of running games in the map (launching ones left out), kept for others to
    // read (the self-update waits for games to end); none counts nothing.
    std::shared_ptr<std::atomic<std::size_t>> runningGames = nullptr;
    // Requested at exit: save uploads to the storage end at once (their saves stay waiting
    // uploads) and the recovery stops between its steps.
    std::stop_token stop = {};
    // How long a save folder may stay silent before its drive counts as not answering.
    std::chrono::milliseconds answerWait = fsutil::default_answer_wait;
};

// Where the play service's events go; must be callable from any thread.
class PlayEvents {
  public:
    virtual ~PlayEvents() = default;
    virtual void emit(const ipc::PlayEvent& event) = 0;
};

struct RunningGame {
    std::string gameSlug;
    std::string sessionId;
    std::string startedAt;
    std::uint64_t processStart = 0;  // 0 when it could not be read; not on the page
    std::int32_t pid = 0;
    bool operator==(const RunningGame&) const = default;
};

class PlayService;

// A game under watch: what the one watcher thread keeps of it from one look to the next.
struct WatchedGame {
    std::shared_ptr<PlayService> service;  // kept alive while its game is watched
    play::RunningSession session;
    std::optional<ChildProcess> child;  // absent for a re-adopted game, or once it has ended
    std::int64_t last_beat = 0;         // the clock's time of the last heartbeat
    std::chrono::steady_clock::time_point first_look;  // one poll interval after the start
    std::optional<std::string> note;                   // the exit note, once there is one
    std::optional<std::int32_t> member;  // of the group, found once the main process has gone
};

// A thread of the watchers: the one that looks at the games, or one game's after-exit work.
// Destroying it stops and joins the thread, except from the thread itself (its work may hold
// the last reference to the service), which it leaves to end alone.
class WatcherThread {
  public:
    WatcherThread() = default;
    explicit WatcherThread(std::jthread thread) : thread_(std::move(thread)) {}
    WatcherThread(WatcherThread&&) noexcept = default;
    WatcherThread& operator=(WatcherThread&& other) noexcept;
    ~WatcherThread();
    void request_stop() { thread_.request_stop(); }

  private:
    void finish();
    std::jthread thread_;
};

class PlayService {
  public:
    // No file or network work; cannot fail. `settings` (never null) are the data folder's, the
    // launcher's own: each game's launch options are read there for "Don't sync cloud saves" by
    // the pushes that no launch asks for. Required, so that no caller drops the option.
    static std::shared_ptr<PlayService> create(
        const std::filesystem::path& data_dir, std::shared_ptr<const PlayAccess> access,
        std::shared_ptr<PlayEvents> events, std::shared_ptr<const core::Clock> clock,
        std::shared_ptr<const settings::SettingsStore> settings, PlayServiceConfig config);
    PlayService(const PlayService&) = delete;
    PlayService& operator=(const PlayService&) = delete;

    const PlayServiceConfig& config() const { return config_; }
    const std::filesystem::path& play_dir() const { return play_dir_; }
    const std::filesystem::path& news_dir() const { return news_dir_; }
    const saves::SaveSync& saves() const { return saves_; }
    SessionStore& sessions() const { return sessions_; }
    const PlayAccess& access() const { return *access_; }
    PlayEvents& events() const { return *events_; }
    const core::Clock& clock() const { return *clock_; }
    const settings::SettingsStore& settings() const { return *settings_; }

    // Marks a game as launching; false when it is launching or running already.
    bool begin_launch(std::string_view slug);
    // Records a started game, replacing a launching entry or an older record.
    void set_running(RunningGame game);
    // Forgets a game that failed to launch.
    void remove(std::string_view slug);
    // Forgets the game only while its entry holds this session: a newer launch's entry stays.
    void remove_session(std::string_view slug, std::string_view session_id);
    // True while the game is launching or running.
    bool is_running(std::string_view slug) const;
    // The running games (launching ones left out), by slug in byte order.
    std::vector<RunningGame> running() const;
    // A copy of the game's entry: absent when not in the map, an empty record while launching.
    std::optional<std::optional<RunningGame>> entry(std::string_view slug) const;

    // Hands a started or re-adopted game to the watcher thread, starting that thread if it
    // does not run yet. One thread looks at every game, so idle games cost one wake-up per
    // poll interval between them.
    void add_watched(WatchedGame game);
    // Tells waiters that a game left the map or its watcher ended.
    void notify_idle();
    // Stops the watcher thread and waits for after-exit work under way; the watched games
    // keep running and stay recorded as running. Games handed over later are not watched.
    void stop_watchers();
    // Waits until the game is out of the map and no watcher of it is still working (at once
    // when it is absent); false when the deadline passed first.
    bool wait_idle(std::string_view slug, std::chrono::steady_clock::time_point deadline) const;

  private:
    PlayService(const std::filesystem::path& data_dir, std::shared_ptr<const PlayAccess> access,
                std::shared_ptr<PlayEvents> events, std::shared_ptr<const core::Clock> clock,
                std::shared_ptr<const settings::SettingsStore> settings, PlayServiceConfig config);
    bool watcher_active(std::string_view slug) const;
    // Erases a map entry under `running_mutex_`, counting a running game out.
    using RunningMap = std::map<std::string, std::optional<RunningGame>, std::less<>>;
    void erase_locked(RunningMap::iterator entry);
    // The watcher thread: every poll interval, one look at each game due (watcher.cpp).
    void watch_games(std::stop_token stop);
    // Looks at one game: false when it is gone (watcher.cpp).
    bool look(WatchedGame& game);
    // Runs a gone game's after-exit work on a thread of its own (watcher.cpp); under the lock.
    void hand_over(WatchedGame game, std::vector<WatcherThread>& ended);

    // A gone game's after-exit work.
    struct Exiting {
        std::string slug;
        std::shared_ptr<const std::atomic<bool>> done;
        WatcherThread thread;
    };

    PlayServiceConfig config_;
    std::filesystem::path play_dir_;
    std::filesystem::path news_dir_;
    saves::SaveSync saves_;
    mutable SessionStore sessions_;
    std::shared_ptr<const PlayAccess> access_;
    std::shared_ptr<PlayEvents> events_;
    std::shared_ptr<const core::Clock> clock_;
    std::shared_ptr<const settings::SettingsStore> settings_;
    mutable std::mutex running_mutex_;
    // A launching game has no record yet.
    RunningMap running_;
    mutable std::mutex idle_mutex_;
    mutable std::condition_variable idle_;
    // Last, so that they are destroyed (their threads joined) while the rest still stands.
    mutable std::mutex watchers_mutex_;
    std::condition_variable_any watchers_changed_;
    std::list<WatchedGame> watched_;  // looked at outside the lock: a list keeps them in place
    std::vector<Exiting> exiting_;
    bool watching_ = false;          // the watcher thread runs
    bool watchers_stopped_ = false;  // at exit: no thread is started any more
    WatcherThread watcher_;
};

bool is_running(const PlayService& service, std::string_view slug);

// The running games, by slug in byte order.
std::vector<RunningGame> running(const PlayService& service);

// Registers a started or re-adopted game as running and hands it to the watcher thread.
void track(const std::shared_ptr<PlayService>& service, const play::RunningSession& session,
           std::optional<ChildProcess> child);

// Kills the game's process group when it is still the game's: a pid that now belongs to
// another program is left alone (and the call succeeds).
std::expected<void, core::CoreError> force_stop(const PlayService& service, std::string_view slug,
                                                bool confirm);

// How long the exit waits for a cloud-save sync to let the sync lock go.
inline constexpr std::chrono::milliseconds exit_sync_wait{500};

// Stops every watcher at application exit; games keep running. Then writes what the disk
// refused earlier and holds in memory: the sync states and the play time. Answers, naming each
// game, what the disk still refuses, which is lost when the process ends. A sync still holding
// the sync lock after `exit_sync_wait` (held where the exit's stop doesn't reach) is not waited
// for: the states held in memory are lost then too.
std::vector<core::CoreError> shutdown(PlayService& service);

// Reports a sync's result: the conflict first when there is one, then the saves event. The sync
// was `account`'s: once another person (or nobody) is signed in, the page is not that account's
// and nothing is sent to it.
void emit_saves(const PlayService& service, std::string_view slug, ipc::SyncPhase phase,
                const std::expected<ipc::SyncOutcome, core::CoreError>& result,
                const saves::sync::AccountId& account);

// The state event; `playtime_error` when the session's play time could not be recorded.
void emit_state(const PlayService& service, std::string_view slug, ipc::PlayPhase phase,
                std::optional<std::string> error = std::nullopt,
                std::optional<ipc::CommandError> playtime_error = std::nullopt);

}  // namespace play

template <>
inline constexpr auto json::record<play::RunningGame> =
    json::Record{"RunningGame", json::required("gameSlug", &play::RunningGame::gameSlug),
                 json::required("sessionId", &play::RunningGame::sessionId),
                 json::required("pid", &play::RunningGame::pid),
                 json::required("startedAt", &play::RunningGame::startedAt)};

// Compiled once, in play_service.cpp.
extern template struct json::RecordCodec<play::RunningGame>;

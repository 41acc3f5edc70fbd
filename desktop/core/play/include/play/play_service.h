// PlayService: the one object through which the application reaches games that are launching
// or running and their cloud saves. It owns the cloud-save engine and the running-game map,
// and meets the account and the user interface only through PlayAccess and PlayEvents.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/clock.h"
#include "common/core_error.h"
#include "ipc/play_events.h"
#include "ipc/results.h"
#include "play/play_access.h"
#include "saves/roots.h"
#include "saves/sync_state.h"
#include "state/save_records.h"

namespace play {

struct PlayServiceConfig {
    std::string deviceName;
    std::optional<saves::roots::SaveRootDirs> dirs;
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds heartbeatInterval{30000};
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
    std::uint64_t processStart = 0;  // 0 when it could not be read
    std::int32_t pid = 0;
    bool operator==(const RunningGame&) const = default;
};

class PlayService {
  public:
    // No file or network work; cannot fail.
    static std::shared_ptr<PlayService> create(const std::filesystem::path& data_dir,
                                               std::shared_ptr<const PlayAccess> access,
                                               std::shared_ptr<PlayEvents> events,
                                               std::shared_ptr<const auth::clock::Clock> clock,
                                               PlayServiceConfig config);

    const PlayServiceConfig& config() const { return config_; }
    const std::filesystem::path& play_dir() const { return play_dir_; }
    const std::filesystem::path& news_dir() const { return news_dir_; }
    const saves::SaveSync& saves() const { return saves_; }
    const PlayAccess& access() const { return *access_; }
    PlayEvents& events() const { return *events_; }
    const auth::clock::Clock& clock() const { return *clock_; }

    // Marks a game as launching; false when it is launching or running already.
    bool begin_launch(std::string_view slug);
    // Records a started game, replacing a launching entry or an older record.
    void set_running(RunningGame game);
    // Forgets a game that failed to launch or has exited.
    void remove(std::string_view slug);
    // True while the game is launching or running.
    bool is_running(std::string_view slug) const;
    // The running games (launching ones left out), by slug in byte order.
    std::vector<RunningGame> running() const;

  private:
    PlayService(const std::filesystem::path& data_dir, std::shared_ptr<const PlayAccess> access,
                std::shared_ptr<PlayEvents> events, std::shared_ptr<const auth::clock::Clock> clock,
                PlayServiceConfig config);

    PlayServiceConfig config_;
    std::filesystem::path play_dir_;
    std::filesystem::path news_dir_;
    saves::SaveSync saves_;
    std::shared_ptr<const PlayAccess> access_;
    std::shared_ptr<PlayEvents> events_;
    std::shared_ptr<const auth::clock::Clock> clock_;
    mutable std::mutex running_mutex_;
    // A launching game has no record yet.
    std::map<std::string, std::optional<RunningGame>, std::less<>> running_;
};

bool is_running(const PlayService& service, std::string_view slug);

// Reports a sync's result: the conflict first when there is one, then the saves event.
void emit_saves(const PlayService& service, std::string_view slug, state::SyncPhase phase,
                const std::expected<ipc::SyncOutcome, core::CoreError>& result);

}  // namespace play

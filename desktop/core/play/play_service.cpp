// The play service's shell: its parts, the running-game map and the saves reports.
#include "play/play_service.h"

namespace play {

PlayService::PlayService(const std::filesystem::path& data_dir,
                         std::shared_ptr<const PlayAccess> access,
                         std::shared_ptr<PlayEvents> events,
                         std::shared_ptr<const auth::clock::Clock> clock, PlayServiceConfig config)
    : config_(std::move(config)),
      play_dir_(data_dir / "play"),
      news_dir_(data_dir / "news"),
      saves_(play_dir_, config_.deviceName, config_.dirs, clock),
      access_(std::move(access)),
      events_(std::move(events)),
      clock_(std::move(clock)) {}

std::shared_ptr<PlayService> PlayService::create(const std::filesystem::path& data_dir,
                                                 std::shared_ptr<const PlayAccess> access,
                                                 std::shared_ptr<PlayEvents> events,
                                                 std::shared_ptr<const auth::clock::Clock> clock,
                                                 PlayServiceConfig config) {
    return std::shared_ptr<PlayService>(new PlayService(
        data_dir, std::move(access), std::move(events), std::move(clock), std::move(config)));
}

bool PlayService::begin_launch(std::string_view slug) {
    const std::lock_guard lock(running_mutex_);
    return running_.try_emplace(std::string(slug), std::nullopt).second;
}

void PlayService::set_running(RunningGame game) {
    const std::lock_guard lock(running_mutex_);
    std::string slug = game.gameSlug;
    running_.insert_or_assign(std::move(slug), std::move(game));
}

void PlayService::remove(std::string_view slug) {
    const std::lock_guard lock(running_mutex_);
    if (const auto found = running_.find(slug); found != running_.end()) {
        running_.erase(found);
    }
}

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

bool is_running(const PlayService& service, std::string_view slug) {
    return service.is_running(slug);
}

void emit_saves(const PlayService& service, std::string_view slug, state::SyncPhase phase,
                const std::expected<ipc::SyncOutcome, core::CoreError>& result) {
    ipc::PlaySavesPayload payload{std::string(slug), phase, std::nullopt, std::nullopt};
    if (result) {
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

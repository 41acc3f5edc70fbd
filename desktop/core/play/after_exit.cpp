// After-exit work and play-time reports.
#include "play/after_exit.h"

#include "api/client.h"
#include "play/options.h"
#include "saves/sync.h"

namespace play {

void after_exit(PlayService& service, const play::RunningSession& session,
                std::optional<std::string> exit_note, std::int64_t end_ms) {
    auto ended = sessions::end(service.sessions(), session.id, end_ms);
    service.remove_session(session.gameSlug, session.id);
    std::optional<ipc::CommandError> unrecorded;
    if (!ended.stored) {
        unrecorded = ipc::CommandError{ended.stored.error().code(), ended.stored.error().message()};
    }
    emit_state(service, session.gameSlug, ipc::PlayPhase::exited, std::move(exit_note),
               std::move(unrecorded));
    for (const auto& piece : ended.pieces) {
        service.events().emit(ipc::PlaySessionPayload{session.gameSlug, playtime_entry(piece)});
    }
    // Ticked since the launch, "Don't sync" holds for this exit too, also when it is ticked
    // while the push waits for the sync lock: the next sync with it off finds the change.
    if (!session.skipCloudSaves && !cloud_saves_skipped(service, session.gameSlug)) {
        // The push speaks only as the account signed in now: should another sign in while it
        // waits, nothing more is sent and the upload waits for this one.
        const auto account = service.access().account_id();
        const auto client = service.access().online_api_as(account);
        // Launched again meanwhile, the game keeps its save folder as it stands. Played for
        // another account than the one signed in now, its upload waits for that account.
        const auto pushed = saves::sync::push_unless_off(
            service.saves(), client.get(), session.gameSlug,
            [&] { return game_now(service, session.gameSlug); }, account);
        if (pushed) {
            emit_saves(service, session.gameSlug, ipc::SyncPhase::after_exit, *pushed, account);
        }
    }
    (void)report_playtime(service);
}

saves::sync::GameRuns runs_now(const PlayService& service, std::string_view slug) {
    return is_running(service, slug) ? saves::sync::GameRuns::yes : saves::sync::GameRuns::no;
}

saves::sync::GameNow game_now(const PlayService& service, std::string_view slug) {
    return {runs_now(service, slug), cloud_saves_skipped(service, slug)};
}

bool cloud_saves_skipped(const PlayService& service, std::string_view slug) {
    return options::get(service.settings().snapshot(), slug).skipCloudSaves;
}

std::expected<void, core::CoreError> report_playtime(const PlayService& service) {
    // Play time is reported only as the account it was played for, and only while that account
    // is signed in: another account's sessions wait for it. Sessions played with nobody signed
    // in (or recorded before the account was) go as whoever is signed in.
    const auto account = service.access().account_id();
    const auto client =
        account ? service.access().online_api_as(account) : service.access().online_api();
    if (!client) {
        return {};
    }
    const std::int64_t now = service.clock().now_ms();
    auto pending = sessions::unsynced(service.sessions());
    std::erase_if(pending, [&](const auto& s) { return !played_for(s, account); });
    for (std::size_t at = 0; at < pending.size(); at += playtime_batch) {
        const std::size_t end = std::min(pending.size(), at + playtime_batch);
        api::PlaytimeRequest request;
        std::vector<std::string> ids;
        for (std::size_t i = at; i < end; ++i) {
            request.sessions.push_back(playtime_entry(pending[i]));
            ids.push_back(pending[i].id);
        }
        if (auto sent = client->report_playtime(request); !sent) {
            return std::unexpected(sent.error().into_core());
        }
        if (auto marked = sessions::mark_synced(service.sessions(), ids, now); !marked) {
            return marked;
        }
    }
    return {};
}

PlaytimeSummary playtime(const PlayService& service, std::string_view slug) {
    (void)report_playtime(service);
    if (service.access().online_api()) {
        if (const auto library = service.access().library(); library && !library->offline) {
            (void)sessions::set_server_total(service.sessions(), library->data.items,
                                             service.clock().now_ms());
        }
    }
    return sessions::summary(service.sessions(), slug, service.access().account_id(),
                             service.clock().now_ms());
}

}  // namespace play

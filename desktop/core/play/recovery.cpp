// Start-up recovery of running sessions and the background retries.
#include "play/recovery.h"

#include <algorithm>

#include "api/client.h"
#include "play/after_exit.h"
#include "play/pause.h"
#include "play/process.h"
#include "play/watcher.h"
#include "saves/sync.h"

namespace play {
namespace {

// The recovery's own stop or the exit's: either ends it between two steps, leaving what it has
// not done for the next start (sessions still recorded as running, uploads still waiting).
bool stopping(const PlayService& service, const std::stop_token& stop) {
    return stop.stop_requested() || service.config().stop.stop_requested();
}

bool still_runs(const play::RunningSession& session) {
    if (session.processStart == 0) {
        return false;  // nothing tells the game apart from a stranger
    }
    switch (process::liveness(static_cast<std::int32_t>(session.pid), session.processStart)) {
        case process::Liveness::same_process:
        case process::Liveness::group_only:
            return true;
        case process::Liveness::stranger:
        case process::Liveness::gone:
            return false;
    }
    return false;
}

void take_up_recorded(const std::shared_ptr<PlayService>& service, const std::stop_token& stop) {
    for (const auto& session : sessions::running(service->sessions())) {
        if (stopping(*service, stop)) {
            return;
        }
        if (is_running(*service, session.gameSlug)) {
            continue;  // this run launched it again; a later start deals with the old record
        }
        if (still_runs(session)) {
            track(service, session, std::nullopt);
            continue;
        }
        after_exit(*service, session, std::nullopt,
                   std::max(session.lastSeenMs, session.startedMs));
    }
}

// Writes the sync states the disk refused, under the sync lock. That lock is held across whole
// transfers of any game, so the pass does not queue for it: it looks again every second until
// the lock is free or the recovery stops. False when it stopped.
bool write_held_states(const PlayService& service, const std::stop_token& stop) {
    for (;;) {
        if (const auto guard = service.saves().sync_lock().try_lock()) {
            (void)saves::sync::write_held(service.saves());
            return true;
        }
        if (stopping(service, stop) || !pause(stop, std::chrono::seconds(1))) {
            return false;
        }
    }
}

void retry_pass(const PlayService& service, const std::stop_token& stop) {
    // Play time and sync states the disk refused go in as soon as it has room again, so that a
    // kill after that loses nothing.
    (void)sessions::flush(service.sessions());
    if (!write_held_states(service, stop)) {
        return;
    }
    // Only the signed-in account's waiting uploads, and only as that account: another's wait
    // for its own token, also when another signs in while this pass is under way.
    const auto account = service.access().account_id();
    const auto client = service.access().online_api_as(account);
    if (!client) {
        return;
    }
    std::vector<std::pair<std::string, std::expected<ipc::SyncOutcome, core::CoreError>>> results;
    for (auto& slug : saves::list_states(service.saves(), account)) {
        if (stopping(service, stop)) {
            return;  // nothing is reported: the page is going away
        }
        // Its account gone, the pass ends: the rest wait for that account's next pass.
        if (!service.saves().still_signed_in(account)) {
            break;
        }
        if (cloud_saves_skipped(service, slug)) {
            continue;  // the upload waits until the player turns cloud saves on again
        }
        // A game that runs keeps its save folder as it stands: a replace left to put back
        // there waits for the next sync once it is closed. Asked under the sync lock, which a
        // launch holds until its game runs, with "Don't sync" asked again there.
        auto pushed = saves::sync::push_unless_off(
            service.saves(), client.get(), slug, [&] { return game_now(service, slug); }, account);
        if (pushed) {
            results.emplace_back(std::move(slug), *std::move(pushed));
        }
    }
    for (const auto& [slug, result] : results) {
        emit_saves(service, slug, ipc::SyncPhase::queue, result, account);
    }
    if (!stopping(service, stop)) {
        (void)report_playtime(service);
    }
}

}  // namespace

void recover(const std::shared_ptr<PlayService>& service, std::stop_token stop,
             const std::function<void()>& first_pass_done) {
    take_up_recorded(service, stop);
    retry_pass(*service, stop);
    if (first_pass_done) {
        first_pass_done();
    }
    while (!stopping(*service, stop) && pause(stop, service->config().retryInterval)) {
        retry_pass(*service, stop);
    }
}

std::jthread start_recovery(std::shared_ptr<PlayService> service,
                            std::function<void()> first_pass_done) {
    return std::jthread([service = std::move(service), done = std::move(first_pass_done)](
                            std::stop_token stop) { recover(service, stop, done); });
}

}  // namespace play

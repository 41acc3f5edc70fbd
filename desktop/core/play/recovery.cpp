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

void take_up_recorded(const std::shared_ptr<PlayService>& service) {
    for (const auto& session : sessions::running(service->sessions())) {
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

void retry_pass(const PlayService& service) {
    const auto client = service.access().online_api();
    if (!client) {
        return;
    }
    std::vector<std::pair<std::string, std::expected<ipc::SyncOutcome, core::CoreError>>> results;
    for (auto& slug : saves::list_states(service.saves())) {
        auto pushed = saves::sync::push(service.saves(), client.get(), slug);
        results.emplace_back(std::move(slug), std::move(pushed));
    }
    for (const auto& [slug, result] : results) {
        emit_saves(service, slug, ipc::SyncPhase::queue, result);
    }
    (void)report_playtime(service);
}

}  // namespace

void recover(const std::shared_ptr<PlayService>& service, std::stop_token stop,
             const std::function<void()>& first_pass_done) {
    take_up_recorded(service);
    retry_pass(*service);
    if (first_pass_done) {
        first_pass_done();
    }
    while (pause(stop, service->config().retryInterval)) {
        retry_pass(*service);
    }
}

std::jthread start_recovery(std::shared_ptr<PlayService> service,
                            std::function<void()> first_pass_done) {
    return std::jthread([service = std::move(service), done = std::move(first_pass_done)](
                            std::stop_token stop) { recover(service, stop, done); });
}

}  // namespace play

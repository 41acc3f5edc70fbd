// The game watcher and the registration of a running game.
#include "play/watcher.h"

#include <fmt/format.h>

#include "play/after_exit.h"
#include "play/pause.h"
#include "play/process.h"

namespace play {
namespace {

// The main process is not (or no longer) the game's: the game lives on while its pid is free
// and its process group still has a live member. The member found last is looked at first.
bool group_lives_on(std::int32_t pid, std::optional<std::int32_t>& member) {
    if (pid <= 0 || process::start_time(pid)) {
        return false;
    }
    const auto group = static_cast<std::uint32_t>(pid);
    if (member && process::is_member(*member, group)) {
        return true;
    }
    member = process::live_member(group);
    return member.has_value();
}

}  // namespace

std::optional<std::string> exit_note(const ExitStatus& status) {
    if (status.code && *status.code != 0) {
        return fmt::format("The game exited with code {}.", *status.code);
    }
    return std::nullopt;
}

void watch(const std::shared_ptr<PlayService>& service, const state::RunningSession& session,
           std::optional<ChildProcess> child, std::stop_token stop) {
    watch_from(service, session, std::move(child), std::move(stop), service->clock().now_ms());
}

void watch_from(const std::shared_ptr<PlayService>& service, const state::RunningSession& session,
                std::optional<ChildProcess> child, std::stop_token stop, std::int64_t since_ms) {
    const auto& config = service->config();
    const std::int64_t heartbeat_ms = config.heartbeatInterval.count();
    const auto pid = static_cast<std::int32_t>(session.pid);
    std::int64_t last_beat = since_ms;
    std::optional<std::string> note;
    std::optional<std::int32_t> member;  // of the group, once the main process has gone
    for (;;) {
        if (!pause(stop, config.pollInterval)) {
            return;  // the session stays recorded as running
        }
        bool alive = false;
        if (child) {
            const auto status = child->try_wait();
            if (status && !*status) {
                alive = true;
            } else {
                if (status) {
                    note = exit_note(**status);
                }
                child.reset();
            }
        } else {
            alive = session.processStart != 0 && process::start_time(pid) == session.processStart;
        }
        if (!alive) {
            alive = group_lives_on(pid, member);
        }
        if (!alive) {
            break;
        }
        const std::int64_t now = service->clock().now_ms();
        if (saturating_sub(now, last_beat) >= heartbeat_ms) {
            (void)sessions::heartbeat(service->sessions(), session.id, now);
            last_beat = now;
        }
    }
    after_exit(*service, session, std::move(note), service->clock().now_ms());
}

void track(const std::shared_ptr<PlayService>& service, const state::RunningSession& session,
           std::optional<ChildProcess> child) {
    service->set_running(RunningGame{session.gameSlug, session.id,
                                     auth::clock::format_timestamp_ms(session.startedMs),
                                     session.processStart, static_cast<std::int32_t>(session.pid)});
    emit_state(*service, session.gameSlug, ipc::PlayPhase::running);
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::int64_t since = service->clock().now_ms();  // the watcher's start, not its thread's
    WatcherThread thread(std::jthread(
        [service, session, done, since, child = std::move(child)](std::stop_token stop) mutable {
            watch_from(service, session, std::move(child), stop, since);
            done->store(true);
            service->notify_idle();
        }));
    service->add_watcher(session.gameSlug, std::move(done), std::move(thread));
}

}  // namespace play

// The game watchers (one thread looking at every running game) and the registration of a
// running game.
#include "play/watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/civil_time.h"
#include "play/after_exit.h"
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

void PlayService::add_watched(WatchedGame game) {
    {
        const std::lock_guard lock(watchers_mutex_);
        if (watchers_stopped_) {
            return;  // exiting: the session stays recorded as running for the next start
        }
        watched_.push_back(std::move(game));
        if (!watching_) {
            watching_ = true;
            watcher_ =
                WatcherThread(std::jthread([this](std::stop_token stop) { watch_games(stop); }));
        }
    }
    watchers_changed_.notify_all();
}

// The games are looked at on a common beat of one poll interval, each first at the first beat
// one interval after its start; with nothing to watch the thread sleeps until a game comes.
void PlayService::watch_games(std::stop_token stop) {
    std::unique_lock lock(watchers_mutex_);
    for (;;) {
        if (watched_.empty()) {
            watchers_changed_.wait(lock, stop, [&] { return !watched_.empty(); });
        } else {
            watchers_changed_.wait_for(lock, stop, config_.pollInterval, [] { return false; });
        }
        if (stop.stop_requested()) {
            return;  // the games stay recorded as running
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::list<WatchedGame>::iterator> due;
        for (auto game = watched_.begin(); game != watched_.end(); ++game) {
            if (game->first_look <= now) {
                due.push_back(game);
            }
        }
        // Only this thread removes games, and additions leave a list's elements in place.
        lock.unlock();
        std::vector<std::list<WatchedGame>::iterator> gone;
        for (const auto& game : due) {
            if (!look(*game)) {
                gone.push_back(game);
            }
        }
        std::vector<WatcherThread> ended;
        lock.lock();
        for (const auto& game : gone) {
            hand_over(std::move(*game), ended);
            watched_.erase(game);
        }
        if (!ended.empty()) {
            lock.unlock();
            ended.clear();  // joins threads that have finished
            lock.lock();
        }
    }
}

bool PlayService::look(WatchedGame& game) {
    const auto pid = static_cast<std::int32_t>(game.session.pid);
    bool alive = false;
    if (game.child) {
        const auto status = game.child->try_wait();
        if (status && !*status) {
            alive = true;
        } else {
            if (status) {
                game.note = exit_note(**status);
            }
            game.child.reset();
        }
    } else {
        alive =
            game.session.processStart != 0 && process::start_time(pid) == game.session.processStart;
    }
    if (!alive && !group_lives_on(pid, game.member)) {
        return false;
    }
    const std::int64_t now = clock_->now_ms();
    if (saturating_sub(now, game.last_beat) >= config_.heartbeatInterval.count()) {
        (void)sessions::heartbeat(sessions_, game.session.id, now);
        game.last_beat = now;
    }
    return true;
}

void PlayService::hand_over(WatchedGame game, std::vector<WatcherThread>& ended) {
    const auto first_ended =
        std::partition(exiting_.begin(), exiting_.end(), [](const Exiting& e) { return !*e.done; });
    for (auto e = first_ended; e != exiting_.end(); ++e) {
        ended.push_back(std::move(e->thread));
    }
    exiting_.erase(first_ended, exiting_.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::string slug = game.session.gameSlug;
    const std::int64_t end_ms = clock_->now_ms();
    WatcherThread thread(std::jthread([game = std::move(game), done, end_ms]() mutable {
        PlayService& service = *game.service;
        after_exit(service, game.session, std::move(game.note), end_ms);
        done->store(true);
        service.notify_idle();
    }));
    exiting_.push_back(Exiting{std::move(slug), std::move(done), std::move(thread)});
}

void track(const std::shared_ptr<PlayService>& service, const play::RunningSession& session,
           std::optional<ChildProcess> child) {
    service->set_running(RunningGame{session.gameSlug, session.id,
                                     core::format_timestamp_ms(session.startedMs),
                                     session.processStart, static_cast<std::int32_t>(session.pid)});
    emit_state(*service, session.gameSlug, ipc::PlayPhase::running);
    const std::int64_t since = service->clock().now_ms();
    const auto first_look = std::chrono::steady_clock::now() + service->config().pollInterval;
    service->add_watched(WatchedGame{service, session, std::move(child), since, first_look,
                                     std::nullopt, std::nullopt});
}

}  // namespace play

// The game watcher: one thread per running game that looks at it every poll interval, beats
// the session's last-seen time while it lives and, once the game and its whole process group
// are gone, runs the after-exit work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "play/play_service.h"
#include "play/spawn.h"
#include "state/play_records.h"

namespace play {

// The exit note of a child that ended: only a non-zero exit code has one.
std::optional<std::string> exit_note(const ExitStatus& status);

// Runs until the game is gone and its after-exit work has ended, or until `stop`.
void watch(const std::shared_ptr<PlayService>& service, const state::RunningSession& session,
           std::optional<ChildProcess> child, std::stop_token stop);
// The same with the time the watcher was started, when its thread begins later.
void watch_from(const std::shared_ptr<PlayService>& service, const state::RunningSession& session,
                std::optional<ChildProcess> child, std::stop_token stop, std::int64_t since_ms);

}  // namespace play

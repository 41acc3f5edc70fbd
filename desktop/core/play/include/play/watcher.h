// The game watchers: one thread that looks at every running game each poll interval, beats
// each session's last-seen time while its game lives and, once a game and its whole process
// group are gone, runs that game's after-exit work on a thread of its own. The service's
// `add_watched`, `look` and the thread's loop live in watcher.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "play/play_service.h"
#include "play/session_records.h"
#include "play/spawn.h"

namespace play {

// The exit note of a child that ended: only a non-zero exit code has one.
std::optional<std::string> exit_note(const ExitStatus& status);

}  // namespace play

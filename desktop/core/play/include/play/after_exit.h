// What follows a game's exit: its session ended and announced (with the reason when the store
// could not record it), its saves pushed, and every unreported session of every game played for
// the signed-in account reported to the server as that account, in batches of at most 100.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/core_error.h"
#include "play/play_service.h"
#include "play/session_records.h"
#include "saves/sync.h"

namespace play {

inline constexpr std::size_t playtime_batch = 100;

// Never fails; each step's failure is reported through events or dropped.
void after_exit(PlayService& service, const play::RunningSession& session,
                std::optional<std::string> exit_note, std::int64_t end_ms);

// Whether the game is launching or runs, for a push of its saves to ask under the sync lock.
saves::sync::GameRuns runs_now(const PlayService& service, std::string_view slug);

// What a push asks of the game once it holds the sync lock: whether it runs, and whether cloud
// saves are off for it now (`cloud_saves_skipped`).
saves::sync::GameNow game_now(const PlayService& service, std::string_view slug);

// Whether the player turned cloud saves off for the game on this computer, as its launch
// options say now: while they do, no push sends its saves and a waiting upload keeps waiting.
bool cloud_saves_skipped(const PlayService& service, std::string_view slug);

// Sends the unsynced sessions of the account signed in now, as that account, with those played
// for no account; another account's wait for it. Nothing to do without a connection. Stops at
// the first failed batch (also once another person signs in), leaving it and the later ones
// unsynced.
std::expected<void, core::CoreError> report_playtime(const PlayService& service);

// The `playtime` command: a report, fresh server totals when online, then the game's summary for
// the account signed in now.
PlaytimeSummary playtime(const PlayService& service, std::string_view slug);

}  // namespace play

// The play-session store "sessions.json": running sessions, finished ones until the server
// took them, and the server's totals per game. Every change reads the whole file, changes it
// and writes it back atomically under the store's lock; nothing is cached in between, except
// what the file could not take: a write that fails (a full or read-only disk) leaves the
// store's whole content held in memory, every reader reads that instead of the file, and every
// later change starts from it and writes it whole, until a write succeeds (`flush` tries at
// exit). A session started or ended meanwhile is therefore never lost nor shown running after
// its end. A heartbeat, which only raises a last-seen time, overwrites those digits in place
// when they lie in one disk sector, so the file is whole at every moment without a flush (see
// sessions.cpp); while content is held it raises both, so a crash loses no more play time. A file
// that does not parse is moved aside as "sessions.json.corrupt" before it is replaced, and a file
// that cannot be read fails the change instead of being overwritten, so unreported play time is
// never wiped silently.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core_error.h"
#include "json/record.h"
#include "play/session_records.h"
#include "wire/build.h"
#include "wire/library.h"

namespace play {

inline constexpr std::string_view sessions_file = "sessions.json";
inline constexpr std::int64_t max_piece_ms = 86'400'000;  // a finished session spans ≤ 24 h
inline constexpr std::size_t synced_cap = 1000;
inline constexpr std::size_t recent_count = 20;

// What the `playtime` command answers for one game.
struct PlaytimeSummary {
    std::uint64_t totalSeconds = 0;
    std::optional<std::string> lastPlayedAt;
    std::uint64_t unsyncedSeconds = 0;
    std::uint64_t unsyncedSessions = 0;
    std::optional<std::string> runningSince;
    std::vector<api::PlaytimeSession> recent;
    bool operator==(const PlaytimeSummary&) const = default;
};

class SessionStore {
  public:
    explicit SessionStore(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    // Held by every operation across its read, change and write.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // Room for a heartbeat's two texts, kept from beat to beat so that a large store does not
    // cost fresh pages every time; filled anew by each beat, used only under the lock.
    struct Buffers {
        std::string file;
        std::string text;
    };
    Buffers& buffers() { return buffers_; }
    // The content the file could not take, newer than the file; used only under the lock.
    std::optional<play::StoreFile>& held() { return held_; }
    // The last heartbeat of each session ended while its end is held, by session id: the file's
    // own record of such a session, ended anew by the next start at its last-seen time, keeps
    // its play time only when it is as new. Used only under the lock.
    std::map<std::string, std::int64_t, std::less<>>& ended_beats() { return ended_beats_; }

  private:
    std::filesystem::path path_;
    std::mutex mutex_;
    Buffers buffers_;
    std::optional<play::StoreFile> held_;
    std::map<std::string, std::int64_t, std::less<>> ended_beats_;
};

// The server's record of one finished session.
api::PlaytimeSession playtime_entry(const play::LocalSession& session);

// Whether a finished session is reported as `account` and counted in its play time: one played
// for that account, or for none (with nobody signed in, or recorded before sessions named their
// account). Another account's waits for that account.
bool played_for(const play::LocalSession& session, const std::optional<std::string>& account);

// The seconds of a finished session: whole seconds, never negative.
std::uint64_t session_seconds(const play::LocalSession& session);

// a + b, and a − b, without overflow (clamped to the type's range).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

namespace sessions {

// A change fails with the user's sentence: the file could not take it, and the store holds it
// (or, when the file could not be read, the change was not made).
using Result = std::expected<void, core::CoreError>;

// The file's content; a missing, unreadable or damaged file is an empty store.
play::StoreFile load(const std::filesystem::path& path);
// Writes the file atomically, creating its folder.
Result save(const std::filesystem::path& path, const play::StoreFile& file);

Result start(SessionStore& store, const play::RunningSession& session);
// Raises the session's last-seen time (never lowers it); not flushed to disk.
Result heartbeat(SessionStore& store, std::string_view id, std::int64_t now_ms);

// An ended session: its pieces, which the store has even when the file could not take them
// (then `stored` says why, and they are written with the store's next write).
struct Ended {
    std::vector<play::LocalSession> pieces;
    Result stored;
};
// Moves the running session to the finished ones, cut into pieces of at most 24 hours (none
// for an unknown id).
Ended end(SessionStore& store, std::string_view id, std::int64_t end_ms);
// Writes what the store holds, if anything.
Result flush(SessionStore& store);
// The same at the launcher's exit, a last time: when the disk still refuses it, answers each game
// whose play time the file then lacks (lost with the process), in the order of the slugs.
std::vector<core::CoreError> close(SessionStore& store);
std::vector<play::RunningSession> running(SessionStore& store);
std::vector<play::LocalSession> unsynced(SessionStore& store);
// Marks the sessions reported; keeps at most 1000 reported ones (the oldest starts go).
Result mark_synced(SessionStore& store, std::span<const std::string> ids, std::int64_t now_ms);
Result set_server_total(SessionStore& store, std::span<const api::LibraryEntry> entries,
                        std::int64_t now_ms);
// The game's play time as `account` has it: only the finished sessions `played_for` it count.
PlaytimeSummary summary(SessionStore& store, std::string_view slug,
                        const std::optional<std::string>& account, std::int64_t now_ms);

// Whether the store in the data folder's play folder records a running session; read without
// a store, before the play service exists.
bool has_running(const std::filesystem::path& data_dir);

}  // namespace sessions
}  // namespace play

template <>
inline constexpr auto json::record<play::PlaytimeSummary> =
    json::Record{"PlaytimeSummary",
                 json::required("totalSeconds", &play::PlaytimeSummary::totalSeconds),
                 json::optional("lastPlayedAt", &play::PlaytimeSummary::lastPlayedAt),
                 json::required("unsyncedSeconds", &play::PlaytimeSummary::unsyncedSeconds),
                 json::required("unsyncedSessions", &play::PlaytimeSummary::unsyncedSessions),
                 json::optional("runningSince", &play::PlaytimeSummary::runningSince),
                 json::required("recent", &play::PlaytimeSummary::recent)};

// Compiled once, in sessions.cpp.
extern template struct json::RecordCodec<play::PlaytimeSummary>;

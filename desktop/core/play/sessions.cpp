// The play-session store: read–change–write of "sessions.json" under one lock.
#include "play/sessions.h"

#include <algorithm>
#include <limits>
#include <set>

#include "auth/clock.h"
#include "files/fsutil.h"
#include "json/record_codec.h"
#include "offline/device.h"

template struct json::RecordCodec<play::PlaytimeSummary>;

namespace play {
namespace fs = std::filesystem;
namespace {

// Unsynced sessions are not capped; this only keeps a wrong file from costing gigabytes.
constexpr std::uint64_t max_store_bytes = 256ull << 20;

std::uint64_t saturating_add_u(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The file for a change: missing is empty; damaged is moved aside first; unreadable fails.
std::expected<state::StoreFile, core::CoreError> load_for_change(const fs::path& path) {
    auto bytes = fsutil::read_bytes(path, max_store_bytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return state::StoreFile{};
        }
        return std::unexpected(core::CoreError::from_io(bytes.error()));
    }
    auto file = json::read<state::StoreFile>(*bytes);
    if (file) {
        return *std::move(file);
    }
    fs::path aside = path;
    aside += ".corrupt";
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        return std::unexpected(core::CoreError::from_io(ec));
    }
    return state::StoreFile{};
}

template <class Change>
sessions::Result change(SessionStore& store, Change&& apply) {
    const auto lock = store.lock();
    auto file = load_for_change(store.path());
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    apply(*file);
    return sessions::save(store.path(), *file);
}

state::StoreFile load_locked(SessionStore& store) {
    const auto lock = store.lock();
    return sessions::load(store.path());
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::uint64_t session_seconds(const state::LocalSession& session) {
    const std::int64_t ms = saturating_sub(session.endedMs, session.startedMs);
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

api::PlaytimeSession playtime_entry(const state::LocalSession& session) {
    return api::PlaytimeSession{
        session.id, session.gameId, auth::clock::format_timestamp_ms(session.startedMs),
        auth::clock::format_timestamp_ms(session.endedMs), session.deviceId};
}

namespace sessions {

state::StoreFile load(const fs::path& path) {
    auto bytes = fsutil::read_bytes(path, max_store_bytes);
    if (!bytes) {
        return {};
    }
    auto file = json::read<state::StoreFile>(*bytes);
    return file ? *std::move(file) : state::StoreFile{};
}

Result save(const fs::path& path, const state::StoreFile& file) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return std::unexpected(core::CoreError::from_io(ec));
    }
    if (auto written = fsutil::write_atomic(path, json::write(file, json::Style::pretty));
        !written) {
        return std::unexpected(core::CoreError::from_io(written.error()));
    }
    return {};
}

Result start(SessionStore& store, const state::RunningSession& session) {
    return change(store, [&](state::StoreFile& file) {
        std::erase_if(file.running, [&](const auto& r) { return r.id == session.id; });
        file.running.push_back(session);
    });
}

Result heartbeat(SessionStore& store, std::string_view id, std::int64_t now_ms) {
    return change(store, [&](state::StoreFile& file) {
        for (auto& r : file.running) {
            if (r.id == id) {
                r.lastSeenMs = std::max(r.lastSeenMs, now_ms);
            }
        }
    });
}

std::expected<std::vector<state::LocalSession>, core::CoreError> end(SessionStore& store,
                                                                     std::string_view id,
                                                                     std::int64_t end_ms) {
    std::vector<state::LocalSession> pieces;
    auto written = change(store, [&](state::StoreFile& file) {
        const auto found =
            std::ranges::find_if(file.running, [&](const auto& r) { return r.id == id; });
        if (found == file.running.end()) {
            return;
        }
        const state::RunningSession session = *found;
        file.running.erase(found);
        std::int64_t start = session.startedMs;
        const std::int64_t stop = std::max(end_ms, start);
        for (;;) {
            const std::int64_t limit = saturating_add(start, max_piece_ms);
            const std::int64_t piece_end = std::min(stop, limit);
            pieces.push_back(state::LocalSession{
                pieces.empty() ? session.id : offline::random_uuid(), session.gameSlug,
                session.gameId, session.deviceId, start, piece_end, std::nullopt});
            start = piece_end;
            if (limit >= stop) {
                break;
            }
        }
        file.sessions.insert(file.sessions.end(), pieces.begin(), pieces.end());
    });
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return pieces;
}

std::vector<state::RunningSession> running(SessionStore& store) {
    return load_locked(store).running;
}

std::vector<state::LocalSession> unsynced(SessionStore& store) {
    auto all = load_locked(store).sessions;
    std::erase_if(all, [](const auto& s) { return s.syncedMs.has_value(); });
    return all;
}

Result mark_synced(SessionStore& store, std::span<const std::string> ids, std::int64_t now_ms) {
    const std::set<std::string_view> marked(ids.begin(), ids.end());
    return change(store, [&](state::StoreFile& file) {
        std::size_t synced = 0;
        for (auto& s : file.sessions) {
            if (marked.contains(s.id)) {
                s.syncedMs = now_ms;
            }
            synced += s.syncedMs.has_value() ? 1 : 0;
        }
        if (synced <= synced_cap) {
            return;
        }
        std::ranges::stable_sort(file.sessions, {}, &state::LocalSession::startedMs);
        std::size_t excess = synced - synced_cap;
        std::erase_if(file.sessions, [&](const auto& s) {
            if (excess == 0 || !s.syncedMs) {
                return false;
            }
            --excess;
            return true;
        });
    });
}

Result set_server_total(SessionStore& store, std::span<const api::LibraryEntry> entries,
                        std::int64_t now_ms) {
    return change(store, [&](state::StoreFile& file) {
        for (const auto& entry : entries) {
            file.server.insert_or_assign(entry.game.slug,
                                         state::ServerTotal{entry.playtime.totalSeconds,
                                                            entry.playtime.lastPlayedAt, now_ms});
        }
    });
}

PlaytimeSummary summary(SessionStore& store, std::string_view slug, std::int64_t now_ms) {
    const state::StoreFile file = load_locked(store);
    const auto total = file.server.find(std::string(slug));
    const state::ServerTotal* cached = total == file.server.end() ? nullptr : &total->second;

    std::vector<state::LocalSession> game;
    for (const auto& s : file.sessions) {
        if (s.gameSlug == slug) {
            game.push_back(s);
        }
    }
    const auto running_entry =
        std::ranges::find_if(file.running, [&](const auto& r) { return r.gameSlug == slug; });
    const state::RunningSession* running =
        running_entry == file.running.end() ? nullptr : &*running_entry;

    PlaytimeSummary out;
    std::uint64_t local = 0;
    std::optional<std::int64_t> last;
    const auto candidate = [&](std::int64_t ms) { last = last ? std::max(*last, ms) : ms; };
    for (const auto& s : game) {
        const std::uint64_t seconds = session_seconds(s);
        if (cached == nullptr || !s.syncedMs || *s.syncedMs > cached->fetchedMs) {
            local = saturating_add_u(local, seconds);
        }
        if (!s.syncedMs) {
            out.unsyncedSeconds = saturating_add_u(out.unsyncedSeconds, seconds);
            ++out.unsyncedSessions;
        }
        candidate(s.endedMs);
    }
    std::uint64_t running_seconds = 0;
    if (running != nullptr) {
        const std::int64_t ms = saturating_sub(now_ms, running->startedMs);
        running_seconds = ms <= 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
        candidate(now_ms);
        out.runningSince = auth::clock::format_timestamp_ms(running->startedMs);
    }
    if (cached != nullptr && cached->lastPlayedAt) {
        if (const auto ms = auth::clock::parse_timestamp_ms(*cached->lastPlayedAt)) {
            candidate(*ms);
        }
    }
    out.totalSeconds = saturating_add_u(
        saturating_add_u(cached != nullptr ? cached->totalSeconds : 0, local), running_seconds);
    if (last) {
        out.lastPlayedAt = auth::clock::format_timestamp_ms(*last);
    }
    std::ranges::stable_sort(game, std::ranges::greater{}, &state::LocalSession::startedMs);
    for (std::size_t i = 0; i < game.size() && i < recent_count; ++i) {
        out.recent.push_back(playtime_entry(game[i]));
    }
    return out;
}

bool has_running(const fs::path& data_dir) {
    return !load(data_dir / "play" / sessions_file).running.empty();
}

}  // namespace sessions
}  // namespace play

// The play-session store: read–change–write of "sessions.json" under one lock, and the content
// the file could not take, held until it does.
#include "play/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "common/civil_time.h"
#include "contracts/sha256.h"
#include "device/device.h"
#include "files/fd_io.h"
#include "files/fsutil.h"
#include "files/unique_fd.h"
#include "files/utf8.h"
#include "json/record_codec.h"
#include "play/failures.h"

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
std::expected<play::StoreFile, std::error_code> load_for_change(const fs::path& path) {
    auto bytes = fsutil::read_bytes(path, max_store_bytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return play::StoreFile{};
        }
        return std::unexpected(bytes.error());
    }
    auto file = json::read<play::StoreFile>(*bytes);
    if (file) {
        return *std::move(file);
    }
    // Kept aside for whoever wants to look at it. The first damaged copy stays: it is the one
    // that still holds the history of before the damage; a later damaged file is replaced by
    // this change's write, as a damaged store always is.
    fs::path aside = path;
    aside += ".corrupt";
    std::error_code ec;
    if (fs::symlink_status(aside, ec).type() == fs::file_type::not_found) {
        fs::rename(path, aside, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    return play::StoreFile{};
}

std::expected<void, std::error_code> write_store(const fs::path& path,
                                                 const play::StoreFile& file) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return fsutil::write_atomic(path, json::write(file, json::Style::pretty));
}

// The id of a session's piece: the first keeps the session's own, each later one follows from it
// and its place, so a session ended again (its end lost to a kill or a full disk) reports the
// same pieces, which the server counts once.
std::string piece_id(std::string_view session_id, std::size_t index) {
    if (index == 0) {
        return std::string(session_id);
    }
    encoding::Sha256 hash;
    hash.add(session_id);
    hash.add("/piece/" + std::to_string(index));
    const auto digest = hash.finish();
    return offline::uuid_from_bytes(std::span<const unsigned char, 16>(digest.data(), 16));
}

// What the player is told when the file does not take the store's content: it is held, and on
// a full disk (a used-up quota is one for this user) where room is needed.
core::CoreError held_error(const fs::path& path, std::error_code ec) {
    const std::string folder = core::utf8_lossy(path.parent_path().native());
    if (fsutil::is_disk_full(ec)) {
        return core::CoreError::from(failures::playtime_held_full, {folder});
    }
    return core::CoreError::from(failures::playtime_held,
                                 {core::CoreError::from_io(ec).message(), folder});
}

// Whether the file keeps the play time of a session or a piece that the store holds: it has it,
// or it still records the session running, which the next start ends anew into pieces with the
// same ids, and that record is as new as the session's last heartbeat (the next start ends the
// session there; a record the folder stopped taking beats into would lose what came after).
bool file_keeps(const play::StoreFile& file, const play::RunningSession& held) {
    return std::ranges::any_of(file.running, [&](const auto& r) {
        return r.id == held.id && r.lastSeenMs >= held.lastSeenMs;
    });
}
bool file_keeps(const play::StoreFile& file, const play::LocalSession& held,
                const std::map<std::string, std::int64_t, std::less<>>& ended_beats) {
    return std::ranges::any_of(file.sessions, [&](const auto& s) { return s.id == held.id; }) ||
           std::ranges::any_of(file.running, [&](const auto& r) {
               const std::int64_t since = saturating_sub(held.startedMs, r.startedMs);
               // Known for every held piece: it was ended since the file last took the content.
               const auto beat = ended_beats.find(r.id);
               return since >= 0 && since % max_piece_ms == 0 &&
                      held.id == piece_id(r.id, static_cast<std::size_t>(since / max_piece_ms)) &&
                      (beat == ended_beats.end() || r.lastSeenMs >= beat->second);
           });
}

// The file took the store's whole content: nothing is held any more.
void let_go_held(SessionStore& store) {
    store.held().reset();
    store.ended_beats().clear();
}

// Writes the held content, if any, and lets it go once the file has it. Under the lock.
sessions::Result write_held(SessionStore& store) {
    auto& held = store.held();
    if (!held) {
        return {};
    }
    if (auto written = write_store(store.path(), *held); !written) {
        return std::unexpected(held_error(store.path(), written.error()));
    }
    let_go_held(store);
    return {};
}

// Read, change and write while the store's lock is held. The change is made to the held
// content when there is one (it is newer than the file), and what the write does not take
// stays held for the next write.
template <class Change>
sessions::Result change_locked(SessionStore& store, Change&& apply) {
    auto& held = store.held();
    if (!held) {
        auto file = load_for_change(store.path());
        if (!file) {
            return std::unexpected(core::CoreError::from(
                failures::playtime_unreadable, {core::utf8_lossy(store.path().native()),
                                                core::CoreError::from_io(file.error()).message()}));
        }
        held = *std::move(file);
    }
    apply(*held);
    return write_held(store);
}

template <class Change>
sessions::Result change(SessionStore& store, Change&& apply) {
    const auto lock = store.lock();
    return change_locked(store, std::forward<Change>(apply));
}

void raise_last_seen(play::StoreFile& file, std::string_view id, std::int64_t now_ms) {
    for (auto& r : file.running) {
        if (r.id == id) {
            r.lastSeenMs = std::max(r.lastSeenMs, now_ms);
        }
    }
}

// The smallest block a disk writes whole.
constexpr std::size_t disk_sector = 512;

// A heartbeat only raises a last-seen time, and that time needs no flush to disk: it bounds
// the play time that a crash of the launcher loses, and the kernel keeps what a crashed
// process wrote. A machine that goes down takes the game with it; an older last-seen time
// then costs only the play time since the kernel last wrote the file out. What every crash
// must leave is a whole file, with the unreported sessions in it. So when the new text differs
// from the file's in one run of bytes inside one disk sector (the new time has as many digits
// as the old, as it has for centuries), that run is overwritten in place: a disk writes a
// sector whole, so the file holds the old time or the new one and is whole at every moment,
// without the two flushes of a replace. Anything else takes the flushed atomic replace, and so
// does a file that is missing, damaged or not a regular file. True when the beat is written.
bool beat_in_place(SessionStore& sessions, std::string_view id, std::int64_t now_ms) {
    const fsutil::UniqueFd file(
        ::open(sessions.path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max_store_bytes) {
        return false;
    }
    auto& [old, text] = sessions.buffers();
    old.resize(static_cast<std::size_t>(st.st_size));
    if (!fsutil::read_exact_at(file.get(), old, 0)) {
        return false;  // an error, or the file shrank meanwhile
    }
    auto store = json::read<play::StoreFile>(old);
    if (!store) {
        return false;
    }
    raise_last_seen(*store, id, now_ms);
    text.clear();
    json::write_to(text, *store, json::Style::pretty);
    if (text.size() != old.size()) {
        return false;
    }
    const auto first = static_cast<std::size_t>(std::ranges::mismatch(old, text).in1 - old.begin());
    if (first == text.size()) {
        return true;  // the file already says so
    }
    std::size_t end = text.size();
    while (old[end - 1] == text[end - 1]) {
        --end;
    }
    if (first / disk_sector != (end - 1) / disk_sector) {
        return false;
    }
    const std::size_t length = end - first;
    return ::pwrite(file.get(), text.data() + first, length, static_cast<off_t>(first)) ==
           static_cast<ssize_t>(length);
}

// What the store knows: the held content while there is one, else the file.
play::StoreFile load_locked(SessionStore& store) {
    const auto lock = store.lock();
    return store.held() ? *store.held() : sessions::load(store.path());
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

bool played_for(const play::LocalSession& session, const std::optional<std::string>& account) {
    return !session.accountId || session.accountId == account;
}

std::uint64_t session_seconds(const play::LocalSession& session) {
    const std::int64_t ms = saturating_sub(session.endedMs, session.startedMs);
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

api::PlaytimeSession playtime_entry(const play::LocalSession& session) {
    return api::PlaytimeSession{session.id, session.gameId,
                                core::format_timestamp_ms(session.startedMs),
                                core::format_timestamp_ms(session.endedMs), session.deviceId};
}

namespace sessions {

play::StoreFile load(const fs::path& path) {
    auto bytes = fsutil::read_bytes(path, max_store_bytes);
    if (!bytes) {
        return {};
    }
    auto file = json::read<play::StoreFile>(*bytes);
    return file ? *std::move(file) : play::StoreFile{};
}

Result save(const fs::path& path, const play::StoreFile& file) {
    if (auto written = write_store(path, file); !written) {
        return std::unexpected(core::CoreError::from_io(written.error()));
    }
    return {};
}

Result start(SessionStore& store, const play::RunningSession& session) {
    return change(store, [&](play::StoreFile& file) {
        std::erase_if(file.running, [&](const auto& r) { return r.id == session.id; });
        file.running.push_back(session);
    });
}

Result heartbeat(SessionStore& store, std::string_view id, std::int64_t now_ms) {
    const auto lock = store.lock();
    // While content is held the file is behind: the beat goes into the held content, which is
    // tried whole.
    if (!store.held() && beat_in_place(store, id, now_ms)) {
        return {};
    }
    // It does not fit in place, or the write failed: the replace writes the whole file.
    auto written =
        change_locked(store, [&](play::StoreFile& file) { raise_last_seen(file, id, now_ms); });
    // Still held: the file's own record of the session gets the beat in place all the same (a
    // full disk takes it), so a crash before the held content is written loses no more play
    // time than the heartbeat bounds.
    if (!written && store.held()) {
        (void)beat_in_place(store, id, now_ms);
    }
    return written;
}

Ended end(SessionStore& store, std::string_view id, std::int64_t end_ms) {
    Ended ended;
    auto& pieces = ended.pieces;
    ended.stored = change(store, [&](play::StoreFile& file) {
        const auto found =
            std::ranges::find_if(file.running, [&](const auto& r) { return r.id == id; });
        if (found == file.running.end()) {
            return;
        }
        const play::RunningSession session = *found;
        file.running.erase(found);
        store.ended_beats().insert_or_assign(session.id, session.lastSeenMs);
        std::int64_t start = session.startedMs;
        const std::int64_t stop = std::max(end_ms, start);
        for (;;) {
            const std::int64_t limit = saturating_add(start, max_piece_ms);
            const std::int64_t piece_end = std::min(stop, limit);
            pieces.push_back(play::LocalSession{piece_id(session.id, pieces.size()),
                                                session.gameSlug, session.gameId, session.deviceId,
                                                start, piece_end, std::nullopt, session.accountId});
            start = piece_end;
            if (limit >= stop) {
                break;
            }
        }
        file.sessions.insert(file.sessions.end(), pieces.begin(), pieces.end());
    });
    return ended;
}

Result flush(SessionStore& store) {
    const auto lock = store.lock();
    return write_held(store);
}

std::vector<core::CoreError> close(SessionStore& store) {
    const auto lock = store.lock();
    auto& held = store.held();
    if (!held) {
        return {};
    }
    const auto written = write_store(store.path(), *held);
    if (written) {
        let_go_held(store);
        return {};
    }
    // Reported sessions and the server's totals are not the player's loss: the server has them.
    const play::StoreFile file = sessions::load(store.path());
    std::set<std::string> games;
    for (const auto& r : held->running) {
        if (!file_keeps(file, r)) {
            games.insert(r.gameSlug);
        }
    }
    for (const auto& s : held->sessions) {
        if (!s.syncedMs && !file_keeps(file, s, store.ended_beats())) {
            games.insert(s.gameSlug);
        }
    }
    const auto ec = written.error();
    const std::string folder = core::utf8_lossy(store.path().parent_path().native());
    std::vector<core::CoreError> lost;
    for (const auto& game : games) {
        lost.push_back(fsutil::is_disk_full(ec)
                           ? core::CoreError::from(failures::playtime_lost_full, {game, folder})
                           : core::CoreError::from(failures::playtime_lost,
                                                   {game, core::CoreError::from_io(ec).message()}));
    }
    return lost;
}

std::vector<play::RunningSession> running(SessionStore& store) {
    return load_locked(store).running;
}

std::vector<play::LocalSession> unsynced(SessionStore& store) {
    auto all = load_locked(store).sessions;
    std::erase_if(all, [](const auto& s) { return s.syncedMs.has_value(); });
    return all;
}

Result mark_synced(SessionStore& store, std::span<const std::string> ids, std::int64_t now_ms) {
    const std::set<std::string_view> marked(ids.begin(), ids.end());
    return change(store, [&](play::StoreFile& file) {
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
        std::ranges::stable_sort(file.sessions, {}, &play::LocalSession::startedMs);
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
    return change(store, [&](play::StoreFile& file) {
        for (const auto& entry : entries) {
            file.server.insert_or_assign(entry.game.slug,
                                         play::ServerTotal{entry.playtime.totalSeconds,
                                                           entry.playtime.lastPlayedAt, now_ms});
        }
    });
}

PlaytimeSummary summary(SessionStore& store, std::string_view slug,
                        const std::optional<std::string>& account, std::int64_t now_ms) {
    const play::StoreFile file = load_locked(store);
    const auto total = file.server.find(std::string(slug));
    const play::ServerTotal* cached = total == file.server.end() ? nullptr : &total->second;

    std::vector<play::LocalSession> game;
    for (const auto& s : file.sessions) {
        if (s.gameSlug == slug && played_for(s, account)) {
            game.push_back(s);
        }
    }
    const auto running_entry =
        std::ranges::find_if(file.running, [&](const auto& r) { return r.gameSlug == slug; });
    const play::RunningSession* running =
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
        out.runningSince = core::format_timestamp_ms(running->startedMs);
    }
    if (cached != nullptr && cached->lastPlayedAt) {
        if (const auto ms = core::parse_timestamp_ms(*cached->lastPlayedAt)) {
            candidate(*ms);
        }
    }
    out.totalSeconds = saturating_add_u(
        saturating_add_u(cached != nullptr ? cached->totalSeconds : 0, local), running_seconds);
    if (last) {
        out.lastPlayedAt = core::format_timestamp_ms(*last);
    }
    std::ranges::stable_sort(game, std::ranges::greater{}, &play::LocalSession::startedMs);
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

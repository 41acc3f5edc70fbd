#include "play/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "auth/clock.h"
#include "contracts/encoding.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/temp_dir.h"

namespace play {
namespace {

using core::testing::read_file;
using core::testing::SmallDisk;
using core::testing::TempDir;
using core::testing::write_file;

constexpr std::int64_t hour = 3'600'000;
constexpr std::int64_t t0 = 1'767'225'600'000;  // 2026-01-01

play::RunningSession running_session(std::string id, std::string slug, std::int64_t started) {
    return play::RunningSession{std::move(id), std::move(slug), "game-id", "device",    4242, 99,
                                started,       started,         false,     std::nullopt};
}

play::LocalSession finished(std::string id, std::string slug, std::int64_t started,
                            std::int64_t ended, std::optional<std::int64_t> synced) {
    return play::LocalSession{std::move(id), std::move(slug), "game-id", "device",
                              started,       ended,           synced,    std::nullopt};
}

struct Store {
    TempDir dir;
    SessionStore store{dir / "play" / "sessions.json"};
    play::StoreFile file() const { return sessions::load(store.path()); }
    void put(const play::StoreFile& f) { ASSERT_TRUE(sessions::save(store.path(), f)); }
};

TEST(SessionStore, MissingFileIsEmptyAndTheFirstWriteCreatesIt) {
    Store s;
    EXPECT_TRUE(sessions::running(s.store).empty());
    EXPECT_TRUE(sessions::unsynced(s.store).empty());
    EXPECT_EQ(sessions::summary(s.store, "g", std::nullopt, t0), PlaytimeSummary{});
    EXPECT_EQ(
        json::write(sessions::summary(s.store, "g", std::nullopt, t0)),
        R"({"totalSeconds":0,"lastPlayedAt":null,"unsyncedSeconds":0,"unsyncedSessions":0,"runningSince":null,"recent":[]})");
    EXPECT_FALSE(sessions::has_running(s.dir.path()));
    ASSERT_TRUE(sessions::heartbeat(s.store, "nobody", t0));
    EXPECT_EQ(read_file(s.store.path()),
              "{\n  \"running\": [],\n  \"sessions\": [],\n  \"server\": {}\n}");
}

TEST(SessionStore, DamagedFileIsMovedAsideNotWiped) {
    Store s;
    std::filesystem::create_directories(s.store.path().parent_path());
    write_file(s.store.path(), R"({"running":[{"id":"x"}],"sessions":[{"id":"unreported"}]})");
    EXPECT_TRUE(sessions::running(s.store).empty());  // reads as empty
    EXPECT_FALSE(sessions::has_running(s.dir.path()));
    ASSERT_TRUE(sessions::start(s.store, running_session("new", "g", t0)));
    EXPECT_EQ(s.file().running, std::vector{running_session("new", "g", t0)});
    EXPECT_EQ(read_file(s.dir / "play" / "sessions.json.corrupt"),
              R"({"running":[{"id":"x"}],"sessions":[{"id":"unreported"}]})");
}

TEST(SessionStore, UnreadableFileFailsTheChangeInsteadOfOverwriting) {
    Store s;
    std::filesystem::create_directories(s.store.path());  // a folder where the file should be
    const auto started = sessions::start(s.store, running_session("a", "g", t0));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code(), "io");
    EXPECT_TRUE(std::filesystem::is_directory(s.store.path()));
    EXPECT_FALSE(sessions::end(s.store, "a", t0).stored.has_value());
}

TEST(SessionStore, StartReplacesTheSameIdAndKeepsOthers) {
    Store s;
    ASSERT_TRUE(sessions::start(s.store, running_session("a", "g", t0)));
    ASSERT_TRUE(sessions::start(s.store, running_session("b", "g", t0 + 1)));
    ASSERT_TRUE(sessions::start(s.store, running_session("a", "g", t0 + 2)));
    const auto running = sessions::running(s.store);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].id, "b");
    EXPECT_EQ(running[1].startedMs, t0 + 2);
    EXPECT_TRUE(sessions::has_running(s.dir.path()));

    ASSERT_TRUE(sessions::heartbeat(s.store, "b", t0 + 500));
    ASSERT_TRUE(sessions::heartbeat(s.store, "b", t0 + 100));  // never moves back
    EXPECT_EQ(sessions::running(s.store)[0].lastSeenMs, t0 + 500);
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// A heartbeat whose new digits lie in one disk sector overwrites them in place (the same
// file); any other change of the text replaces the file. Either way the file reads back as the
// full pretty text of the store.
TEST(SessionStore, HeartbeatOverwritesItsDigitsInPlaceOnlyWithinOneSector) {
    struct Case {
        std::string name;
        std::int64_t beat;
        bool across_sectors;  // the id's length puts the changed digits across 512
        bool in_place;
    };
    const std::vector<Case> cases{
        {"same width", t0 + 30'000, false, true},
        {"all digits, one sector", 2'000'000'000'000, false, true},
        {"all digits across two sectors", 2'000'000'000'000, true, false},
        {"one digit more", 10'000'000'000'000, false, false},
    };
    for (const auto& c : cases) {
        // The changed run's offset grows with the id; pick an id that puts it where wanted.
        std::string id = "s";
        for (;;) {
            play::StoreFile file;
            file.running.push_back(running_session(id, "g", t0));
            const std::string text = json::write(file, json::Style::pretty);
            const std::size_t at = text.find("\"lastSeenMs\": ") + 14;
            // From t0 to 2,000,000,000,000 the first eight digits change.
            if (c.across_sectors ? at / 512 != (at + 7) / 512 : at / 512 == (at + 12) / 512) {
                break;
            }
            id += "s";
        }
        Store s;
        play::StoreFile expected;
        expected.running = {running_session(id, "g", t0)};
        s.put(expected);
        const ino_t before = inode_of(s.store.path());
        ASSERT_TRUE(sessions::heartbeat(s.store, id, c.beat)) << c.name;
        expected.running[0].lastSeenMs = c.beat;
        EXPECT_EQ(read_file(s.store.path()), json::write(expected, json::Style::pretty)) << c.name;
        EXPECT_EQ(inode_of(s.store.path()) == before, c.in_place) << c.name;
    }
}

TEST(SessionStore, HeartbeatOnAHandWrittenOrDamagedFile) {
    Store s;
    std::filesystem::create_directories(s.store.path().parent_path());
    // Compact text: the beat rewrites it in the store's own form.
    write_file(s.store.path(),
               json::write(play::StoreFile{{running_session("a", "g", t0)}, {}, {}}));
    ASSERT_TRUE(sessions::heartbeat(s.store, "a", t0 + 1));
    play::StoreFile expected{{running_session("a", "g", t0)}, {}, {}};
    expected.running[0].lastSeenMs = t0 + 1;
    EXPECT_EQ(read_file(s.store.path()), json::write(expected, json::Style::pretty));

    write_file(s.store.path(), "{damaged");
    ASSERT_TRUE(sessions::heartbeat(s.store, "a", t0 + 2));
    EXPECT_EQ(read_file(s.dir / "play" / "sessions.json.corrupt"), "{damaged");
    EXPECT_EQ(s.file(), play::StoreFile{});

    // A second damaged file is replaced as well, and the first copy stays as it was.
    write_file(s.store.path(), "[damaged again");
    ASSERT_TRUE(sessions::heartbeat(s.store, "a", t0 + 3));
    EXPECT_EQ(read_file(s.dir / "play" / "sessions.json.corrupt"), "{damaged");
    EXPECT_EQ(s.file(), play::StoreFile{});
}

TEST(SessionStore, EndCutsLongSessionsIntoDays) {
    Store s;
    ASSERT_TRUE(sessions::start(s.store, running_session("long", "g", t0)));
    const auto ended = sessions::end(s.store, "long", t0 + 50 * hour);
    ASSERT_TRUE(ended.stored.has_value());
    const auto& pieces = ended.pieces;
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].id, "long");
    EXPECT_NE(pieces[1].id, "long");
    EXPECT_NE(pieces[2].id, pieces[1].id);
    EXPECT_EQ(pieces[0].endedMs - pieces[0].startedMs, 24 * hour);
    EXPECT_EQ(pieces[1].startedMs, t0 + 24 * hour);
    EXPECT_EQ(pieces[2].endedMs - pieces[2].startedMs, 2 * hour);
    EXPECT_TRUE(s.file().running.empty());
    EXPECT_EQ(sessions::unsynced(s.store), pieces);

    struct Case {
        std::int64_t started;
        std::int64_t ended;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    };
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {t0, t0 + 24 * hour, {{t0, t0 + 24 * hour}}},  // exactly a day: one piece
        {t0, t0, {{t0, t0}}},                          // zero length
        {1000, 900, {{1000, 1000}}},                   // ends before it started
        {max - 5, max, {{max - 5, max}}},              // the limit saturates
    };
    for (const auto& c : cases) {
        Store one;
        ASSERT_TRUE(sessions::start(one.store, running_session("s", "g", c.started)));
        const auto got = sessions::end(one.store, "s", c.ended);
        ASSERT_TRUE(got.stored.has_value());
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        for (const auto& p : got.pieces) {
            spans.emplace_back(p.startedMs, p.endedMs);
        }
        EXPECT_EQ(spans, c.spans) << c.started << " " << c.ended;
    }

    // An unknown id changes nothing but still writes.
    const auto none = sessions::end(s.store, "unknown", t0);
    ASSERT_TRUE(none.stored.has_value());
    EXPECT_TRUE(none.pieces.empty());
}

TEST(SessionStore, MarkSyncedKeepsAtMostAThousandReported) {
    for (const std::size_t synced : {std::size_t{1000}, std::size_t{1001}}) {
        Store s;
        play::StoreFile f;
        // Newest first in the file, so sorting shows.
        for (std::size_t i = 0; i < synced; ++i) {
            f.sessions.push_back(
                finished("s" + std::to_string(i), "g", t0 - static_cast<std::int64_t>(i), t0, t0));
        }
        for (int i = 0; i < 5; ++i) {
            f.sessions.push_back(finished("u" + std::to_string(i), "g", 0, 10, std::nullopt));
        }
        s.put(f);
        ASSERT_TRUE(sessions::mark_synced(s.store, {}, t0 + 1));
        const auto after = s.file().sessions;
        if (synced == 1000) {
            EXPECT_EQ(after, f.sessions);
        } else {
            ASSERT_EQ(after.size(), 1005u);
            EXPECT_EQ(after.front().id, "u0");  // sorted by start; unsynced stay
            EXPECT_EQ(std::ranges::count_if(after, [](const auto& x) { return x.id == "s1000"; }),
                      0);
        }
    }
    Store s;
    play::StoreFile f;
    f.sessions = {finished("a", "g", 1, 2, std::nullopt), finished("b", "g", 1, 2, 5)};
    s.put(f);
    const std::vector<std::string> ids = {"a", "b"};
    ASSERT_TRUE(sessions::mark_synced(s.store, ids, 9));
    EXPECT_EQ(s.file().sessions[0].syncedMs, 9);
    EXPECT_EQ(s.file().sessions[1].syncedMs, 9);
}

TEST(SessionStore, SummaryCountsWhatTheServerDoesNotKnow) {
    Store s;
    play::StoreFile f;
    const std::int64_t fetched = t0;
    f.server["g"] = play::ServerTotal{3600, "2025-12-31T00:00:00.000Z", fetched};
    f.sessions = {
        finished("after", "g", t0 - hour, t0 - hour + 600'000, fetched + 1),
        finished("before", "g", t0 - 2 * hour, t0 - 2 * hour + 600'000, fetched - 1),
        finished("open", "g", t0 + 1000, t0 + 1000 + 59'900, std::nullopt),
        finished("other", "h", t0, t0 + hour, std::nullopt),
    };
    s.put(f);
    const auto sum = sessions::summary(s.store, "g", std::nullopt, t0 + hour);
    EXPECT_EQ(sum.totalSeconds, 3600u + 600u + 59u);
    EXPECT_EQ(sum.unsyncedSeconds, 59u);
    EXPECT_EQ(sum.unsyncedSessions, 1u);
    EXPECT_EQ(sum.runningSince, std::nullopt);
    EXPECT_EQ(sum.lastPlayedAt, auth::clock::format_timestamp_ms(t0 + 1000 + 59'900));
    ASSERT_EQ(sum.recent.size(), 3u);
    EXPECT_EQ(sum.recent[0].id, "open");
    EXPECT_EQ(sum.recent[2].id, "before");

    // Running: its time counts, it started when it started, and it was played just now.
    ASSERT_TRUE(sessions::start(s.store, running_session("now", "g", t0 + 2 * hour)));
    const auto live = sessions::summary(s.store, "g", std::nullopt, t0 + 3 * hour);
    EXPECT_EQ(live.totalSeconds, 3600u + 600u + 59u + 3600u);
    EXPECT_EQ(live.runningSince, auth::clock::format_timestamp_ms(t0 + 2 * hour));
    EXPECT_EQ(live.lastPlayedAt, auth::clock::format_timestamp_ms(t0 + 3 * hour));
}

TEST(SessionStore, SummaryEdges) {
    Store s;
    play::StoreFile f;
    f.server["g"] = play::ServerTotal{10, "not a time", t0};
    s.put(f);
    EXPECT_EQ(sessions::summary(s.store, "g", std::nullopt, t0).lastPlayedAt, std::nullopt);
    EXPECT_EQ(sessions::summary(s.store, "g", std::nullopt, t0).totalSeconds, 10u);

    for (int i = 0; i < 25; ++i) {
        f.sessions.push_back(finished("s" + std::to_string(i), "g", t0 + i, t0 + i, 1));
    }
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    f.server["g"].totalSeconds = max;  // sums saturate
    f.sessions.push_back(finished("big", "g", -(std::int64_t{1} << 62), t0, 2));
    s.put(f);
    const auto sum = sessions::summary(s.store, "g", std::nullopt, t0);
    ASSERT_EQ(sum.recent.size(), 20u);
    EXPECT_EQ(sum.recent.front().id, "s24");
    EXPECT_EQ(sum.recent.back().id, "s5");
    EXPECT_EQ(sum.totalSeconds, max);
}

TEST(SessionStore, ServerTotalsReplacePerSlug) {
    Store s;
    api::LibraryEntry entry;
    entry.game.slug = "g";
    entry.playtime = api::Playtime{120, std::nullopt};
    ASSERT_TRUE(sessions::set_server_total(s.store, std::span(&entry, 1), 5));
    EXPECT_EQ(s.file().server.at("g"), (play::ServerTotal{120, std::nullopt, 5}));
    entry.playtime.lastPlayedAt = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(sessions::set_server_total(s.store, std::span(&entry, 1), 6));
    EXPECT_EQ(s.file().server.at("g").fetchedMs, 6);
    EXPECT_NE(read_file(s.store.path()).find(R"("lastPlayedAt": "2026-01-01T00:00:00.000Z")"),
              std::string::npos);
}

// The ways a disk stops taking the store's writes, and takes them again.
struct Refusal {
    const char* what;
    const char* says;  // in the sentence of a change the file did not take
    bool (*refuse)(SmallDisk&);
    bool (*take)(SmallDisk&);
};
const Refusal refusals[] = {
    {"full disk", "is full", [](SmallDisk& d) { return d.fill(); },
     [](SmallDisk& d) {
         d.free();
         return true;
     }},
    {"read-only folder", "Read-only file system",
     [](SmallDisk& d) { return d.set_read_only(true); },
     [](SmallDisk& d) { return d.set_read_only(false); }},
};

// Runs `body` once per refusal, with a store on a small disk of its own (skipped when the
// system refuses the mount).
template <class Body>
void on_each_refusal(Body&& body) {
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        Store s;
        SmallDisk disk(s.store.path().parent_path(), 256 * 1024);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        body(r, s, disk);
    }
}

// The folder of the store stops taking writes while one game runs on and another is launched:
// both are kept in memory, read from there (the ended one no longer runs, its time stays put)
// and written whole once the folder takes writes again, with the times they really had, so a
// next start has no running session left to end at an older last-seen time.
TEST(SessionStore, WhatTheFileDoesNotTakeIsHeldReadAndWrittenLater) {
    on_each_refusal([](const Refusal& r, Store& s, SmallDisk& disk) {
        ASSERT_TRUE(sessions::start(s.store, running_session("a", "g", t0)));
        ASSERT_TRUE(sessions::heartbeat(s.store, "a", t0 + 1000));
        ASSERT_TRUE(r.refuse(disk));

        const auto launched = sessions::start(s.store, running_session("b", "h", t0 + 2000));
        ASSERT_FALSE(launched.has_value());
        EXPECT_NE(launched.error().message().find("play time"), std::string::npos)
            << launched.error().message();
        EXPECT_NE(launched.error().message().find(r.says), std::string::npos)
            << launched.error().message();
        (void)sessions::heartbeat(s.store, "a", t0 + 3000);
        (void)sessions::end(s.store, "a", t0 + 4000);

        EXPECT_EQ(sessions::running(s.store), std::vector{running_session("b", "h", t0 + 2000)});
        for (const std::int64_t now : {t0 + 5000, t0 + 60'000}) {
            const auto ended = sessions::summary(s.store, "g", std::nullopt, now);
            EXPECT_EQ(ended.runningSince, std::nullopt);
            EXPECT_EQ(ended.totalSeconds, 4u);
            EXPECT_EQ(ended.unsyncedSessions, 1u);
        }
        EXPECT_EQ(sessions::summary(s.store, "h", std::nullopt, t0 + 5000).runningSince,
                  auth::clock::format_timestamp_ms(t0 + 2000));

        ASSERT_TRUE(r.take(disk));
        (void)sessions::end(s.store, "b", t0 + 6000);
        const auto file = s.file();
        EXPECT_TRUE(file.running.empty());
        EXPECT_EQ(file.sessions,
                  (std::vector{finished("a", "g", t0, t0 + 4000, std::nullopt),
                               finished("b", "h", t0 + 2000, t0 + 6000, std::nullopt)}));
        SessionStore next_start(s.store.path());
        EXPECT_TRUE(sessions::running(next_start).empty());
    });
}

// A session past a day ends while its folder takes no writes, and the process is killed before
// it does again: the file still records the session running, and the next start ends it anew.
// Its pieces then have the same ids as before, so the server, which may have been sent the first
// ones, counts each piece once.
TEST(SessionStore, ASessionEndedAgainAfterItsEndWasLostHasTheSamePieces) {
    on_each_refusal([](const Refusal& r, Store& s, SmallDisk& disk) {
        ASSERT_TRUE(sessions::start(s.store, running_session("long", "g", t0)));
        ASSERT_TRUE(r.refuse(disk));
        const auto lost = sessions::end(s.store, "long", t0 + 50 * hour);
        ASSERT_FALSE(lost.stored.has_value());
        ASSERT_EQ(lost.pieces.size(), 3u);
        ASSERT_TRUE(r.take(disk));

        SessionStore next_start(s.store.path());
        ASSERT_EQ(sessions::running(next_start).size(), 1u);
        const auto again = sessions::end(next_start, "long", t0 + 49 * hour);
        ASSERT_TRUE(again.stored.has_value());
        ASSERT_EQ(again.pieces.size(), 3u);
        for (std::size_t i = 0; i < again.pieces.size(); ++i) {
            EXPECT_EQ(again.pieces[i].id, lost.pieces[i].id) << i;
            EXPECT_TRUE(encoding::is_valid_uuid(again.pieces[i].id) || i == 0)
                << again.pieces[i].id;
        }
    });
    // Pieces of another session are its own.
    Store other;
    ASSERT_TRUE(sessions::start(other.store, running_session("longer", "g", t0)));
    const auto theirs = sessions::end(other.store, "longer", t0 + 50 * hour);
    Store one;
    ASSERT_TRUE(sessions::start(one.store, running_session("long", "g", t0)));
    const auto mine = sessions::end(one.store, "long", t0 + 50 * hour);
    ASSERT_EQ(theirs.pieces.size(), 3u);
    ASSERT_EQ(mine.pieces.size(), 3u);
    EXPECT_NE(theirs.pieces[1].id, mine.pieces[1].id);
    EXPECT_NE(mine.pieces[1].id, mine.pieces[2].id);
}

// The launcher closes while the store's folder takes no writes: the answer names each game whose
// play time the file lacks, and only those. A reported session is on the server, and a session
// the file records running, as new as its last heartbeat, is ended again by the next start:
// neither is lost. A record older than the last heartbeat is: the next start would end the
// session there. A full disk still takes heartbeats in place; a read-only folder takes none.
TEST(SessionStore, CloseNamesEachGameWhosePlayTimeIsLost) {
    on_each_refusal([](const Refusal& r, Store& s, SmallDisk& disk) {
        const bool read_only = std::string_view(r.what) == "read-only folder";
        ASSERT_TRUE(sessions::start(s.store, running_session("kept", "kept-game", t0)));
        ASSERT_TRUE(sessions::heartbeat(s.store, "kept", t0 + 1000));
        ASSERT_TRUE(sessions::start(s.store, running_session("stale", "stale-game", t0)));
        ASSERT_TRUE(sessions::start(s.store, running_session("playing", "playing-game", t0)));
        ASSERT_TRUE(r.refuse(disk));
        (void)sessions::end(s.store, "kept", t0 + 50 * hour);
        (void)sessions::heartbeat(s.store, "stale", t0 + 1000);
        (void)sessions::end(s.store, "stale", t0 + 1500);
        (void)sessions::heartbeat(s.store, "playing", t0 + 1000);
        (void)sessions::start(s.store, running_session("sent", "sent-game", t0));
        (void)sessions::end(s.store, "sent", t0 + hour);
        const std::vector<std::string> sent{"sent"};
        (void)sessions::mark_synced(s.store, sent, t0 + hour);
        (void)sessions::start(s.store, running_session("new", "new-game", t0));
        (void)sessions::start(s.store, running_session("ended", "ended-game", t0));
        (void)sessions::end(s.store, "ended", t0 + hour);

        const auto lost = sessions::close(s.store);
        const std::vector<std::string> games =
            read_only
                ? std::vector<std::string>{"ended-game", "new-game", "playing-game", "stale-game"}
                : std::vector<std::string>{"ended-game", "new-game"};
        ASSERT_EQ(lost.size(), games.size());
        const std::string folder = s.store.path().parent_path().string();
        for (std::size_t i = 0; i < lost.size(); ++i) {
            const std::string& game = games[i];
            EXPECT_EQ(lost[i].code(), "io");
            if (!read_only) {
                EXPECT_EQ(lost[i].message(),
                          "The launcher couldn't record the play time of \"" + game +
                              "\" on this computer before closing, because the disk that holds " +
                              folder +
                              " is full. The play time it recorded before stays; what came after "
                              "is lost.");
            } else {
                EXPECT_TRUE(lost[i].message().starts_with(
                    "The launcher couldn't record the play time of \"" + game +
                    "\" on this computer before closing: Read-only file system"))
                    << lost[i].message();
            }
        }
        ASSERT_TRUE(r.take(disk));
        EXPECT_TRUE(sessions::close(s.store).empty());
        EXPECT_EQ(s.file().running.size(), 2u);
        EXPECT_EQ(s.file().sessions.size(), 6u);
    });
}

TEST(SessionStore, PlaytimeEntryFormatsTimes) {
    EXPECT_EQ(
        json::write(playtime_entry(finished("i", "g", t0, t0 + 1500, std::nullopt))),
        R"({"id":"i","gameId":"game-id","startedAt":"2026-01-01T00:00:00.000Z","endedAt":"2026-01-01T00:00:01.500Z","deviceId":"device"})");
}

}  // namespace
}  // namespace play

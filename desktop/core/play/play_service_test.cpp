/*
 * Drives a real PlayService over a temporary directory and checks its record of launching and
 * running games, the errors of the saves commands, and the events it sends. A slug enters that
 * record through begin_launch, becomes a listed game through set_running, and leaves through
 * remove or remove_session. The saves commands consult the same record, so a test can change their
 * answer just by starting or removing a launch. Events land in a RecordingEvents, where names and
 * payloads are compared in the order sent.
 */
#include "play/play_service.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "play/saves_commands.h"
#include "play_testing/support.h"
#include "testing/temp_dir.h"

namespace play {
namespace {

using core::testing::TempDir;

using OfflineAccess = testing::ScriptedAccess;
using testing::RecordingEvents;

// Member order matters: the initializer of service reads dir and events, so both must be declared
// before it. The save roots also lie under dir, which keeps the tests out of the real home folder.
struct Service {
    TempDir dir;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<PlayService> service = PlayService::create(
        dir.path(), std::make_shared<OfflineAccess>(), events, auth::clock::system_clock(),
        testing::default_settings(dir.path()),
        PlayServiceConfig{"pc", saves::roots::SaveRootDirs{dir / "home", dir / "home" / "Documents",
                                                           saves::roots::OsKind::linux}});
};

TEST(PlayService, RunningMapCountsLaunchingGamesButListsOnlyRunningOnes) {
    Service s;
    EXPECT_TRUE(s.service->begin_launch("ab"));
    // The slug is already held by the first launch, so a second claim is refused.
    EXPECT_FALSE(s.service->begin_launch("ab"));
    EXPECT_TRUE(is_running(*s.service, "ab"));
    EXPECT_TRUE(s.service->running().empty());
    // Added out of order to show that the list comes back sorted by slug: '-' sorts before 'b',
    // and "ab" before its extension "abc". For "ab" this also turns the pending launch into a
    // running game.
    for (const auto* slug : {"abc", "ab", "a-b"}) {
        s.service->set_running(RunningGame{slug, "session", "2026-01-01T00:00:00.000Z", 0, 42});
    }
    std::vector<std::string> slugs;
    for (const auto& game : s.service->running()) {
        slugs.push_back(game.gameSlug);
    }
    EXPECT_EQ(slugs, (std::vector<std::string>{"a-b", "ab", "abc"}));
    s.service->remove("ab");
    EXPECT_FALSE(is_running(*s.service, "ab"));
    EXPECT_EQ(s.service->play_dir(), s.dir / "play");
    EXPECT_EQ(s.service->news_dir(), s.dir / "news");
}

// The 77 given to the record must not appear in the JSON, while the pid 4242 does.
TEST(PlayService, ARunningGameIsAnsweredWithoutItsProcessStart) {
    EXPECT_EQ(
        json::write(std::vector{RunningGame{"g", "s1", "2024-05-01T10:00:00.000Z", 77, 4242}}),
        R"([{"gameSlug":"g","sessionId":"s1","pid":4242,"startedAt":"2024-05-01T10:00:00.000Z"}])");
}

TEST(PlayService, RunningGamesAreCountedForOthersToRead) {
    TempDir dir;
    auto counted = std::make_shared<std::atomic<std::size_t>>(0);
    PlayServiceConfig config{"pc", std::nullopt};
    config.runningGames = counted;
    auto service = PlayService::create(
        dir.path(), std::make_shared<OfflineAccess>(), std::make_shared<RecordingEvents>(),
        auth::clock::system_clock(), testing::default_settings(dir.path()), config);
    // Pid and start are the same in each record, so slug and session alone tell them apart.
    const auto game = [](const char* slug, const char* session) {
        return RunningGame{slug, session, "2026-01-01T00:00:00.000Z", 0, 42};
    };
    ASSERT_TRUE(service->begin_launch("a"));
    EXPECT_EQ(counted->load(), 0u);  // launching is not running yet
    service->set_running(game("a", "s1"));
    service->set_running(game("a", "s2"));  // a record replaced: still one game
    service->set_running(game("b", "s3"));
    EXPECT_EQ(counted->load(), 2u);
    service->remove_session("a", "s1");  // an older session's end leaves the newer one
    EXPECT_EQ(counted->load(), 2u);
    service->remove_session("a", "s2");
    service->remove("b");
    // A launch that never ran was not counted, so removing it must leave the count at 0;
    // subtracting here would wrap the unsigned value.
    ASSERT_TRUE(service->begin_launch("c"));
    service->remove("c");
    EXPECT_EQ(counted->load(), 0u);
}

TEST(PlayService, SavesCommandsCheckSlugRunningAndConnectionFirst) {
    Service s;
    const core::CoreError not_found{"not-found", "There is no such game."};
    EXPECT_EQ(saves::status_for(*s.service, "Bad Slug").error(), not_found);
    EXPECT_EQ(saves::backups_for(*s.service, "has space").error(), not_found);
    EXPECT_EQ(saves::restore_backup(*s.service, "../x", "id").error(), not_found);
    EXPECT_EQ(saves::conflict_for(*s.service, "../x").error(), not_found);

    // A pending launch is enough to block both commands. The fixture is offline too, so
    // "game-running" from resolve_conflict shows that this check comes before the connection
    // check.
    ASSERT_TRUE(s.service->begin_launch("my-game"));
    EXPECT_EQ(saves::restore_backup(*s.service, "my-game", "id").error().code(), "game-running");
    EXPECT_EQ(
        saves::resolve_conflict(*s.service, "my-game", saves::sync::ConflictResolution::keep_local)
            .error()
            .code(),
        "game-running");
    s.service->remove("my-game");
    EXPECT_EQ(
        saves::resolve_conflict(*s.service, "my-game", saves::sync::ConflictResolution::keep_local)
            .error(),
        (core::CoreError{"offline",
                         "Resolving a save conflict needs a connection to the Tovrin "
                         "Launcher server."}));
    // Refused commands send no events.
    EXPECT_TRUE(s.events->names().empty());

    // A game never synced: cloud saves are off and nothing has been backed up.
    const auto status = saves::status_for(*s.service, "my-game");
    // Stops the test here on failure, since the lines below dereference status.
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->enabled);
    EXPECT_EQ(
        json::write(*status),
        R"({"enabled":false,"root":null,"slot":"default","baseRevisionId":null,"syncedAt":null,"localChanged":false,"localFiles":0,"localSize":0,"localModifiedAt":null,"queuedAt":null,"conflict":null,"lastError":null,"backups":0})");
    // No backup "x" exists either, so the disabled check answers before the lookup of the id.
    EXPECT_EQ(saves::restore_backup(*s.service, "my-game", "x").error().code(), "saves-disabled");
    // No conflict waits, and none needs a connection to be shown.
    EXPECT_EQ(saves::conflict_for(*s.service, "my-game"), std::nullopt);
}

TEST(PlayService, EmitSavesSendsTheConflictBeforeTheSavesEvent) {
    Service s;
    ipc::SaveConflictInfo conflict;
    conflict.slot = "default";
    // A conflict outcome yields two events and the error below one, which puts the error's payload
    // at index 2.
    emit_saves(*s.service, "g", ipc::SyncPhase::before_launch, ipc::SyncConflict{{}, conflict},
               std::nullopt);
    emit_saves(*s.service, "g", ipc::SyncPhase::queue,
               std::unexpected(core::CoreError{"offline", "No connection."}), std::nullopt);
    EXPECT_EQ(s.events->names(),
              (std::vector<std::string>{"play:save-conflict", "play:saves", "play:saves"}));
    EXPECT_EQ(
        s.events->payloads()[2],
        R"({"gameSlug":"g","phase":"queue","outcome":null,"error":{"code":"offline","message":"No connection."}})");
}

}  // namespace
}  // namespace play

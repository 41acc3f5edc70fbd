// The watcher, the force stop and the after-exit work on real processes of the stand-in game,
// with an offline account (no server).
#include "play/watcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "play/after_exit.h"
#include "play/process.h"
#include "play_testing/support.h"
#include "testing/temp_dir.h"

namespace play {
namespace {

using core::testing::TempDir;
using testing::eventually;
using testing::test_game;

// Upper bound for waits that should end much sooner; it is used up only when a test is about to
// fail.
constexpr auto limit = std::chrono::seconds(60);

// Two clocks are at work. The watcher polls every 10 ms of real time, while heartbeats fall due
// after 30000 ms on the manual clock, so a test can reach a heartbeat at once by advancing it. The
// member order matters: `service` is built from `dir`, `events` and `clock`, and is destroyed
// before them.
struct Rig {
    TempDir dir;
    std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
    std::shared_ptr<core::testing::ManualClock> clock =
        std::make_shared<core::testing::ManualClock>();
    std::shared_ptr<PlayService> service = PlayService::create(
        dir.path(), std::make_shared<testing::ScriptedAccess>(), events, clock,
        testing::default_settings(dir.path()),
        PlayServiceConfig{"pc",
                          saves::roots::SaveRootDirs{dir / "home", dir / "home" / "Documents",
                                                     saves::roots::OsKind::linux},
                          std::chrono::milliseconds(10), std::chrono::milliseconds(30000)});

    // A watched game holds a shared pointer to the service, so dropping the rig's own pointer
    // would not end a service that still watches one.
    ~Rig() { shutdown(*service); }

    // Spawns the stand-in game and hands it to a watcher, as a launch does.
    play::RunningSession start(std::string slug, std::vector<std::string> args,
                               bool skip_saves = true) {
        // The child runs on its own until `track` passes it to the watcher, so a very short game
        // may already have ended by then; the watcher still gets its exit status from the child
        // handle.
        auto child = spawn(build_command(LaunchPlan{test_game, std::move(args), {}, dir.path()}));
        EXPECT_TRUE(child.has_value());
        const auto pid = child->pid();
        // If the process start time can't be read it is recorded as 0, which the watcher never
        // takes as a match once the child handle is gone.
        const play::RunningSession session{"session-" + slug,
                                           slug,
                                           "game-id",
                                           "device-1",
                                           static_cast<std::uint32_t>(pid),
                                           process::start_time(pid).value_or(0),
                                           clock->now_ms(),
                                           clock->now_ms(),
                                           skip_saves,
                                           std::nullopt};
        // The session is recorded before `track`, because the watcher's heartbeats and the
        // after-exit work refer to it by its id.
        EXPECT_TRUE(sessions::start(service->sessions(), session));
        track(service, session, std::move(*child));
        return session;
    }

    // The after-exit work notifies only once it has finished, so after a true result the tests can
    // read the events by index.
    bool idle(std::string_view slug) {
        return service->wait_idle(slug, std::chrono::steady_clock::now() + limit);
    }
};

TEST(Watcher, ExitCodeBecomesTheNoteAndTheSessionEnds) {
    Rig rig;
    const auto session = rig.start("g", {"--exit", "2"});
    ASSERT_TRUE(rig.idle("g"));
    const auto lines = rig.events->lines();
    // Saves are skipped by default in `start`, so no play:saves event follows the three checked
    // here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"(play:state {"gameSlug":"g","state":"running","error":null})");
    EXPECT_EQ(
        lines[1],
        R"(play:state {"gameSlug":"g","state":"exited","error":"The game exited with code 2."})");
    EXPECT_TRUE(
        lines[2].starts_with(R"(play:session {"gameSlug":"g","session":{"id":"session-g")"));
    EXPECT_TRUE(sessions::running(rig.service->sessions()).empty());
    // The session has left the running list but is still kept as one to sync.
    EXPECT_EQ(sessions::unsynced(rig.service->sessions()).size(), 1u);
    EXPECT_FALSE(is_running(*rig.service, "g"));
}

TEST(Watcher, CleanExitAndSavesAfterTheSessionEvents) {
    Rig rig;
    rig.start("g", {"--exit", "0"}, false);
    ASSERT_TRUE(rig.idle("g"));
    const auto names = rig.events->names();
    EXPECT_EQ(names,
              (std::vector<std::string>{"play:state", "play:state", "play:session", "play:saves"}));
    EXPECT_NE(rig.events->payloads()[1].find(R"("state":"exited","error":null)"),
              std::string::npos);
    EXPECT_NE(rig.events->payloads()[3].find(R"("phase":"after-exit")"), std::string::npos);
}

// A start script hands over to a child in its group and exits: the session lasts until the
// group is empty, and the script's exit code is the note.
TEST(Watcher, GameLivesAsLongAsItsGroup) {
    for (const char* code : {"0", "1"}) {
        Rig rig;
        const auto session = rig.start("g", {"--child-sleep-ms", "60000", "--exit", code});
        const auto pid = static_cast<std::int32_t>(session.pid);
        ASSERT_TRUE(eventually([&] { return !process::start_time(pid); }));  // the script ended
        // A heartbeat proves a look after that found the game alive.
        rig.clock->advance(30000);
        // The beat counts from the time of `track`, so advancing by exactly 30000 makes it due.
        // The list is checked for empty first because a session ended too early would leave
        // nothing to index.
        ASSERT_TRUE(eventually([&] {
            const auto running = sessions::running(rig.service->sessions());
            return !running.empty() && running[0].lastSeenMs == rig.clock->now_ms();
        }));
        EXPECT_TRUE(is_running(*rig.service, "g"));
        // The negative pid signals the whole group; the script itself is gone, so its own pid
        // would no longer reach the child.
        ASSERT_EQ(::kill(-pid, SIGKILL), 0);
        ASSERT_TRUE(rig.idle("g"));
        // The note is taken at the look that finds the script ended and kept with the game until
        // the group is empty. Code 0 gives no note.
        const std::string note = std::string(code) == "1"
                                     ? R"("error":"The game exited with code 1.")"
                                     : R"("error":null)";
        EXPECT_NE(rig.events->payloads()[1].find(note), std::string::npos) << code;
        EXPECT_FALSE(process::group_alive(static_cast<std::uint32_t>(pid)));
    }
}

TEST(Watcher, HeartbeatOnlyWhenDue) {
    Rig rig;
    const auto session = rig.start("g", {"--sleep-ms", "60000"});
    // Shutdown leaves games running, so the guard has to end this one. Being declared after the
    // rig, it is destroyed first.
    const testing::OwnChild guard(static_cast<pid_t>(session.pid));
    const std::int64_t started = session.startedMs;
    // At 29999 no beat is due, at 30000 it is. A beat written one step early would leave the
    // last-seen time at 29999, with the next due only at 59999, and the wait below would fail.
    rig.clock->advance(29999);
    rig.clock->advance(1);
    ASSERT_TRUE(eventually([&] {
        return sessions::running(rig.service->sessions())[0].lastSeenMs == started + 30000;
    }));
    // The steps reach 10000, 29999 and 30000 since the last beat. A beat written at the first step
    // would move the next one to 70000, so the expected 60000 would never appear.
    rig.clock->advance(10000);  // not due yet: a later look must not write it
    rig.clock->advance(19999);
    rig.clock->advance(1);
    ASSERT_TRUE(eventually([&] {
        return sessions::running(rig.service->sessions())[0].lastSeenMs == started + 60000;
    }));
}

TEST(ForceStop, KillsAGroupThatIgnoresTerm) {
    Rig rig;
    const auto session =
        rig.start("g", {"--ignore-term", "--child-sleep-ms", "60000", "--sleep-ms", "60000"});
    // The refusal leaves the game running, so the confirmed call below still has something to
    // stop.
    EXPECT_EQ(force_stop(*rig.service, "g", false).error(),
              (core::CoreError{"confirm-required",
                               "Stopping a game loses anything it hasn't saved; confirm to stop "
                               "it."}));
    ASSERT_TRUE(force_stop(*rig.service, "g", true).has_value());
    ASSERT_TRUE(rig.idle("g"));
    // Only a nonzero exit code becomes a note, and a game killed by a signal has no code.
    EXPECT_NE(rig.events->payloads()[1].find(R"("state":"exited","error":null)"),
              std::string::npos);
    EXPECT_TRUE(
        eventually([&] { return !process::group_alive(static_cast<std::uint32_t>(session.pid)); }));
}

TEST(ForceStop, RefusalsAndStrangers) {
    Rig rig;
    const core::CoreError not_running{"not-running", "This game isn't running."};
    EXPECT_EQ(force_stop(*rig.service, "g", true).error(), not_running);
    // A launch that has begun but has no running game yet still counts as not running.
    ASSERT_TRUE(rig.service->begin_launch("g"));
    EXPECT_EQ(force_stop(*rig.service, "g", true).error(), not_running);
    // Confirmation is checked before whether the game runs: this slug has no game at all, yet the
    // answer is about confirming.
    EXPECT_EQ(force_stop(*rig.service, "nothing", false).error().code(), "confirm-required");

    // Pid 0 must be refused, since `kill` would take it as the caller's own process group and hit
    // the test itself.
    rig.service->set_running(RunningGame{"g", "s", "t", 1, 0});
    EXPECT_EQ(force_stop(*rig.service, "g", true).error(),
              (core::CoreError{"stop-failed", "The game couldn't be stopped: bad pid"}));

    // The recorded pid now belongs to another program of the same user: left alone.
    auto other = spawn(build_command(LaunchPlan{test_game, {"--sleep-ms", "60000"}, {}, "/"}));
    ASSERT_TRUE(other.has_value());
    const testing::OwnChild stranger(other->pid());
    ASSERT_TRUE(eventually([&] { return process::start_time(other->pid()).has_value(); }));
    const auto start = *process::start_time(other->pid());
    // The start time is one off, so pid and start time together no longer name the same process.
    // The call still reports success, and the unchanged start time below shows the stranger
    // survived.
    rig.service->set_running(RunningGame{"g", "s", "t", start + 1, other->pid()});
    EXPECT_TRUE(force_stop(*rig.service, "g", true).has_value());
    EXPECT_EQ(process::start_time(other->pid()), start);

    // A game whose process and group are gone: nothing to send, and it stays until its watcher
    // sees it.
    rig.service->set_running(RunningGame{"g", "s", "t", 5, 999'999'999});
    EXPECT_TRUE(force_stop(*rig.service, "g", true).has_value());
    EXPECT_TRUE(is_running(*rig.service, "g"));
}

TEST(Watcher, ShutdownLeavesGamesRunningAndRecorded) {
    Rig rig;
    const auto session = rig.start("g", {"--sleep-ms", "60000"});
    const testing::OwnChild guard(static_cast<pid_t>(session.pid));
    shutdown(*rig.service);
    // The clock stands still, so no heartbeat changes the record and it still equals the one
    // written at the start.
    EXPECT_EQ(sessions::running(rig.service->sessions()), std::vector{session});
    EXPECT_TRUE(process::start_time(static_cast<std::int32_t>(session.pid)).has_value());
    // Only the running state was sent: stopping the watcher must not report the game as exited.
    EXPECT_EQ(rig.events->names(), std::vector<std::string>{"play:state"});
}

TEST(AfterExit, RemovesOnlyItsOwnMapEntry) {
    Rig rig;
    // Both sessions share the slug "g" and differ in id, as when a game is started again before
    // the earlier session's work is done. Removing by slug alone would drop the newer game.
    const play::RunningSession old{"old", "g", "id", "d", 1, 0, 0, 0, true, {}};
    rig.service->set_running(RunningGame{"g", "new", "t", 0, 5});
    after_exit(*rig.service, old, std::nullopt, 10);
    EXPECT_TRUE(is_running(*rig.service, "g"));
    const play::RunningSession current{"new", "g", "id", "d", 1, 0, 0, 0, true, {}};
    after_exit(*rig.service, current, std::nullopt, 10);
    EXPECT_FALSE(is_running(*rig.service, "g"));
}

}  // namespace
}  // namespace play

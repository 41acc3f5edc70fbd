// Start-up recovery against the reference server, from a hand-written "sessions.json": games
// that still run are re-adopted, the others are ended at their last-seen time and reported.
#include "play/recovery.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "files/utf8.h"
#include "play/launch.h"
#include "play/process.h"
#include "play/saves_commands.h"
#include "play_testing/refserver_rig.h"
#include "saves/failures.h"
#include "saves/sync.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/stuck_drive.h"

namespace play {
namespace {

using core::testing::read_file;
using core::testing::SmallDisk;
using core::testing::TempDir;
using core::testing::write_file;
using testing::Computer;

constexpr std::int64_t hour = 3'600'000;
constexpr std::int64_t t0 = 1'767'225'600'000;

play::RunningSession recorded(std::string id, std::string slug, pid_t pid, std::uint64_t start,
                              std::int64_t last_seen_after = 0) {
    return play::RunningSession{std::move(id),
                                std::move(slug),
                                std::string(testing::my_game_id),
                                "device-1",
                                static_cast<std::uint32_t>(pid),
                                start,
                                t0,
                                t0 + last_seen_after,
                                true,
                                std::nullopt};
}

ChildProcess sleeper(std::vector<std::string> args) {
    auto child = spawn(build_command(LaunchPlan{testing::test_game, std::move(args), {}, "/"}));
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

std::uint64_t started(pid_t pid) {
    std::optional<std::uint64_t> start;
    testing::eventually([&] { return (start = process::start_time(pid)).has_value(); });
    return start.value_or(0);
}

// Runs the recovery until its first retry pass has ended, then stops it.
bool first_pass(const Computer& pc) {
    std::promise<void> done;
    auto recovery = start_recovery(pc.service, [&] { done.set_value(); });
    return done.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
}

// The server's play time of the game for the account, in seconds.
std::uint64_t server_seconds(const Computer& pc, std::string_view slug) {
    const auto library = pc.access->online_api()->library();
    EXPECT_TRUE(library.has_value());
    for (const auto& entry : library ? library->items : std::vector<api::LibraryEntry>{}) {
        if (entry.game.slug == slug) {
            return entry.playtime.totalSeconds;
        }
    }
    return 0;
}

// A sync's outcome as the page gets it, or "error CODE: MESSAGE".
std::string outcome(const std::expected<ipc::SyncOutcome, core::CoreError>& result) {
    return result ? json::write(*result)
                  : "error " + result.error().code() + ": " + result.error().message();
}

// What an earlier launch of my-game left: its save rules learnt and its saves synced.
::testing::AssertionResult synced_before(const Computer& pc) {
    const auto detail = pc.access->game_detail("my-game");
    if (!detail) {
        return ::testing::AssertionFailure() << detail.error().message();
    }
    if (auto rules = saves::sync::record_rules(pc.service->saves(), "my-game",
                                               detail->data.cloudSaves, "linux-x64");
        !rules) {
        return ::testing::AssertionFailure() << rules.error().message();
    }
    const auto synced =
        saves::sync::sync(pc.service->saves(), pc.access->online_api().get(), "my-game");
    if (!synced) {
        return ::testing::AssertionFailure() << synced.error().message();
    }
    return ::testing::AssertionSuccess();
}

TEST(Recovery, ReadoptsLiveGamesAndEndsTheRest) {
    TempDir dir;
    saves::testing::RefServer server(dir / "server", testing::catalogue);
    ASSERT_TRUE(server.ok()) << server.error();
    Computer pc(server, dir / "pc", testing::alice);

    auto live = sleeper({"--sleep-ms", "60000"});
    auto reused = sleeper({"--sleep-ms", "60000"});
    auto leader = sleeper({"--child-sleep-ms", "60000", "--exit", "0"});
    const testing::OwnChild live_guard(live.pid());
    const testing::OwnChild reused_guard(reused.pid());
    const pid_t group = leader.pid();
    // The leader is gone and reaped; its child lives on in the group.
    ASSERT_TRUE(testing::eventually([&] {
        auto status = leader.try_wait();
        return status && *status;
    }));
    ASSERT_TRUE(process::group_alive(static_cast<std::uint32_t>(group)));

    play::StoreFile file;
    file.running = {
        recorded("live", "live-game", live.pid(), started(live.pid())),
        recorded("reused", "reused-game", reused.pid(), started(reused.pid()) + 1, 1000),
        recorded("group", "group-game", group, 12345),
        recorded("zero", "zero-game", live.pid(), 0, 2000),
        recorded("long", "long-game", 4'194'000, 777, 50 * hour),
        recorded("again", "live-game", live.pid(), started(live.pid())),
    };
    ASSERT_TRUE(sessions::save(pc.service->sessions().path(), file));
    ASSERT_TRUE(sessions::has_running(pc.data));

    std::promise<void> first_pass;
    auto recovery = start_recovery(pc.service, [&] { first_pass.set_value(); });
    ASSERT_EQ(first_pass.get_future().wait_for(std::chrono::seconds(120)),
              std::future_status::ready);

    const auto running = pc.service->running();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].gameSlug, "group-game");
    EXPECT_EQ(running[1].gameSlug, "live-game");
    EXPECT_EQ(running[1].sessionId, "live");

    // Ended: reused (1 piece), zero (1), long (24 + 24 + 2 hours); each reported.
    const auto store = sessions::load(pc.service->sessions().path());
    EXPECT_EQ(store.running.size(), 3u);  // live, group, and the untouched second "live-game"
    EXPECT_EQ(store.running[2].id, "again");
    ASSERT_EQ(store.sessions.size(), 5u);
    for (const auto& s : store.sessions) {
        EXPECT_TRUE(s.syncedMs.has_value()) << s.id;
    }
    EXPECT_EQ(store.sessions[0].endedMs, t0 + 1000);
    EXPECT_EQ(store.sessions[4].endedMs - store.sessions[4].startedMs, 2 * hour);
    EXPECT_EQ(testing::stat(server, "playtimeBatches"), "[1,1,3]");
    const auto lines = pc.events->lines();
    EXPECT_EQ(
        std::ranges::count_if(lines, [](const auto& l) { return l.starts_with("play:session"); }),
        5);
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](const auto& l) { return l.find(R"("state":"running")") != l.npos; }),
              2);

    // The re-adopted games end like any other, without a note.
    ASSERT_EQ(::kill(-group, SIGKILL), 0);
    ASSERT_EQ(::kill(live.pid(), SIGKILL), 0);
    ASSERT_TRUE(pc.idle("group-game"));
    ASSERT_TRUE(pc.idle("live-game"));
    EXPECT_TRUE(pc.events->wait_for(R"({"gameSlug":"group-game","state":"exited","error":null})"));
    EXPECT_TRUE(pc.events->wait_for(R"({"gameSlug":"live-game","state":"exited","error":null})"));
}

// Offline at start: the ended session's changed saves wait ("queued" after its exit) and no
// play time is sent. Once a client is there, the next pass uploads the waiting saves ("queue")
// and reports the session; later passes go on reporting what ends meanwhile.
TEST(Recovery, OfflineAtStartThenOnline) {
    TempDir dir;
    saves::testing::RefServer server(dir / "server", testing::catalogue);
    ASSERT_TRUE(server.ok()) << server.error();
    Computer pc(server, dir / "pc", testing::alice, std::chrono::milliseconds(20));
    std::filesystem::create_directories(pc.home / ".my-game");
    write_file(pc.home / ".my-game" / "slot.sav", "level 1");
    // An earlier launch taught the launcher where the game keeps its saves and synced them.
    ASSERT_TRUE(synced_before(pc));
    write_file(pc.home / ".my-game" / "slot.sav", "level 2");
    pc.access->set_offline(true);

    play::StoreFile file;
    file.running = {recorded("ended", "my-game", 4'194'000, 0, 5000)};
    file.running[0].skipCloudSaves = false;
    ASSERT_TRUE(sessions::save(pc.service->sessions().path(), file));

    std::promise<void> first_pass;
    auto recovery = start_recovery(pc.service, [&] { first_pass.set_value(); });
    ASSERT_EQ(first_pass.get_future().wait_for(std::chrono::seconds(120)),
              std::future_status::ready);
    EXPECT_EQ(pc.events->names(),
              (std::vector<std::string>{"play:state", "play:session", "play:saves"}));
    EXPECT_NE(pc.events->payloads()[2].find(R"("phase":"after-exit","outcome":{"kind":"queued"})"),
              std::string::npos)
        << pc.events->payloads()[2];
    EXPECT_EQ(testing::stat(server, "playtimeBatches"), "[]");
    EXPECT_EQ(sessions::unsynced(pc.service->sessions()).size(), 1u);

    pc.access->set_offline(false);
    EXPECT_TRUE(pc.events->wait_for(R"("phase":"queue","outcome":{"kind":"uploaded")"));
    ASSERT_TRUE(
        testing::eventually([&] { return sessions::unsynced(pc.service->sessions()).empty(); }));
    EXPECT_EQ(testing::stat(server, "playtimeBatches"), "[1]");

    ASSERT_TRUE(sessions::start(pc.service->sessions(), recorded("later", "my-game", 1, 0)));
    ASSERT_TRUE(sessions::end(pc.service->sessions(), "later", t0 + 1000).stored);
    EXPECT_TRUE(
        testing::eventually([&] { return testing::stat(server, "playtimeBatches") == "[1,1]"; }));
}

// Alice's game ran on when the launcher closed, and bob signs in on this computer next: the
// session ends under bob and its saves are pushed, but what alice played waits for her, and no
// pass sends it with bob's token. Her next start uploads it on top of her own save.
TEST(Recovery, AnotherAccountLeavesTheSavesOfAGameItDidNotPlay) {
    TempDir dir;
    saves::testing::RefServer server(dir / "server", testing::catalogue);
    ASSERT_TRUE(server.ok()) << server.error();
    const auto save = dir / "pc" / "home" / ".my-game" / "slot.sav";
    std::optional<std::string> head;
    {
        Computer pc(server, dir / "pc", testing::alice);
        std::filesystem::create_directories(save.parent_path());
        write_file(save, "level 1");
        const auto detail = pc.access->game_detail("my-game");
        ASSERT_TRUE(detail.has_value());
        ASSERT_TRUE(saves::sync::record_rules(pc.service->saves(), "my-game",
                                              detail->data.cloudSaves, "linux-x64"));
        const auto client = pc.access->online_api();
        const auto synced = outcome(saves::sync::sync(pc.service->saves(), client.get(), "my-game",
                                                      pc.access->account_id()));
        ASSERT_NE(synced.find(R"("kind":"uploaded")"), std::string::npos) << synced;
        head = client->save_slots("my-game")->slots.at(0).head->id;
        write_file(save, "level 2");
        play::StoreFile file;
        file.running = {recorded("alice's", "my-game", 4'194'000, 0, 5000)};
        file.running[0].skipCloudSaves = false;
        ASSERT_TRUE(sessions::save(pc.service->sessions().path(), file));
    }
    {
        Computer pc(server, dir / "pc", testing::bob);
        ASSERT_TRUE(first_pass(pc));
        EXPECT_TRUE(pc.events->wait_for(R"("phase":"after-exit","outcome":{"kind":"queued"})",
                                        std::chrono::milliseconds(0)))
            << ::testing::PrintToString(pc.events->lines());
        EXPECT_EQ(json::write(*pc.access->online_api()->save_slots("my-game")), R"({"slots":[]})");
    }
    Computer pc(server, dir / "pc", testing::alice);
    ASSERT_TRUE(first_pass(pc));
    EXPECT_TRUE(pc.events->wait_for(R"("phase":"queue","outcome":{"kind":"uploaded")"));
    EXPECT_EQ(pc.access->online_api()->save_slots("my-game")->slots.at(0).head->parentId, head);
}

// The game saved on its drive, and the drive was pulled before the push after its exit: that
// push is refused, its upload waits, and the background pass sends it by itself once the drive
// is back.
TEST(Recovery, APushRefusedWithTheDriveAwayGoesOnceItIsBack) {
    TempDir dir;
    saves::testing::RefServer server(dir / "server", testing::catalogue);
    ASSERT_TRUE(server.ok()) << server.error();
    Computer pc(server, dir / "pc", testing::alice, std::chrono::milliseconds(20));
    const auto root = pc.home / ".my-game";
    core::testing::Drive drive(dir / "drive", root, 1024 * 1024);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    write_file(root / "slot.sav", "level 1");
    ASSERT_TRUE(synced_before(pc));
    const auto client = pc.access->online_api();
    write_file(root / "slot.sav", "level 2");
    const auto head = client->save_slots("my-game")->slots.at(0).head;

    ASSERT_TRUE(drive.pull(false));
    const auto refused = saves::sync::push(pc.service->saves(), client.get(), "my-game");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "save-root-missing");
    std::promise<void> first_pass;
    auto recovery = start_recovery(pc.service, [&] { first_pass.set_value(); });
    ASSERT_EQ(first_pass.get_future().wait_for(std::chrono::seconds(120)),
              std::future_status::ready);
    EXPECT_EQ(client->save_slots("my-game")->slots.at(0).head, head);

    ASSERT_TRUE(drive.plug()) << drive.error();
    EXPECT_TRUE(pc.events->wait_for(R"("phase":"queue","outcome":{"kind":"uploaded")"));
    EXPECT_NE(client->save_slots("my-game")->slots.at(0).head, head);
}

// "Don't sync cloud saves" ticked after a play offline: no retry pass sends the waiting upload,
// which the status still shows, and neither does the push after a game's exit; unticked, the
// next pass sends it.
TEST(Recovery, NothingIsSentWhileCloudSavesAreOffAndTheWaitingUploadGoesOnceOn) {
    TempDir dir;
    saves::testing::RefServer server(dir / "server", testing::catalogue);
    ASSERT_TRUE(server.ok()) << server.error();
    Computer pc(server, dir / "pc", testing::alice);
    const auto save = pc.home / ".my-game" / "slot.sav";
    std::filesystem::create_directories(save.parent_path());
    write_file(save, "level 1");
    ASSERT_TRUE(synced_before(pc));
    const auto client = pc.access->online_api();
    write_file(save, "level 2");
    EXPECT_EQ(outcome(saves::sync::push(pc.service->saves(), nullptr, "my-game")),
              R"({"kind":"queued"})");
    const auto head_id = [&] { return client->save_slots("my-game")->slots.at(0).head->id; };
    const auto head = head_id();
    const auto waiting = [&] {
        const auto status = saves::status_for(*pc.service, "my-game");
        return status && status->queuedAt.has_value();
    };

    pc.skip_cloud_saves("my-game", true);
    ASSERT_TRUE(first_pass(pc));
    EXPECT_EQ(head_id(), head);
    EXPECT_TRUE(waiting());
    // A game launched with cloud saves on and ticked off while it ran.
    play::StoreFile file;
    file.running = {recorded("played", "my-game", 4'194'000, 0, 5000)};
    file.running[0].skipCloudSaves = false;
    ASSERT_TRUE(sessions::save(pc.service->sessions().path(), file));
    write_file(save, "level 3");
    ASSERT_TRUE(first_pass(pc));
    EXPECT_EQ(head_id(), head);
    EXPECT_TRUE(waiting());
    EXPECT_FALSE(pc.events->wait_for(R"("phase":")", std::chrono::milliseconds(0)))
        << ::testing::PrintToString(pc.events->lines());

    pc.skip_cloud_saves("my-game", false);
    ASSERT_TRUE(first_pass(pc));
    EXPECT_TRUE(pc.events->wait_for(R"("phase":"queue","outcome":{"kind":"uploaded")",
                                    std::chrono::milliseconds(0)))
        << ::testing::PrintToString(pc.events->lines());
    EXPECT_EQ(client->save_slots("my-game")->slots.at(0).head->parentId, head);
    EXPECT_FALSE(waiting());
}

// A waiting upload's push, held in the save folder's share as it starts to put back a replace a
// kill cut short, and the game launched with cloud saves skipped meanwhile: the game starts once
// the push let the folder go, so nothing in it moves while the game runs. Should the share stay
// silent, the launch ends once the push gave up, refused with the sentence that says why the game
// wasn't started and when it can be.
TEST(Recovery, ALaunchWithCloudSavesSkippedWaitsForAPushUnderWay) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the share answers again" : "the share stays silent");
        TempDir dir;
        saves::testing::RefServer server(dir / "server", testing::catalogue);
        ASSERT_TRUE(server.ok()) << server.error();
        Computer pc(server, dir / "pc", testing::alice, std::chrono::hours(1),
                    auth::clock::system_clock(),
                    answers ? std::chrono::seconds(30) : std::chrono::seconds(2));
        const auto root = pc.home / ".my-game";
        const auto store = dir / "store";
        const auto& saves = pc.service->saves();
        {
            core::testing::StuckDrive share(store, root);
            if (!share.mounted()) {
                TOVRIN_FIXTURE_UNAVAILABLE(share.error());
            }
            const auto detail = pc.access->game_detail("my-game");
            ASSERT_TRUE(detail.has_value());
            ASSERT_TRUE(
                saves::sync::record_rules(saves, "my-game", detail->data.cloudSaves, "linux-x64"));
            write_file(root / "slot.sav", "played offline");
            ASSERT_TRUE(saves::sync::push(saves, nullptr, "my-game").has_value());  // waits
            ASSERT_TRUE(testing::replace_cut_short(root)) << "every replace ended before the kill";
        }
        // The same share, now stopping as the push opens the replace's journal to put it back.
        core::testing::StuckDrive share(store, root, {.stop_at_first_open_of = "journal.json"});
        ASSERT_TRUE(share.mounted()) << share.error();
        const auto game = pc.install("my-game", std::string(testing::my_game_id), {});
        const auto exits = dir / "exits";

        std::promise<void> first_pass;
        auto recovery = start_recovery(pc.service, [&] { first_pass.set_value(); });
        ASSERT_TRUE(testing::eventually([&] { return share.stopped(); }, std::chrono::seconds(30)))
            << "the push never reached the journal";
        auto launched = std::async(std::launch::async, [&] {
            return launch(pc.service, "my-game", game,
                          settings::LaunchOptions{"--await " + exits.string(), {}, true});
        });
        const auto ready = [&] {
            return launched.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        ASSERT_TRUE(
            testing::eventually([&] { return ready() || saves.sync_lock().queued() == 2; }));
        std::optional<std::map<std::string, std::string>> at_start;
        if (ready()) {
            at_start = testing::files_below(store);  // the game runs already
        }
        if (answers) {
            share.resume();
        }
        ASSERT_EQ(launched.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto result = launched.get();
        if (!at_start) {
            at_start = testing::files_below(store);
        }
        ASSERT_EQ(first_pass.get_future().wait_for(std::chrono::seconds(60)),
                  std::future_status::ready);
        if (answers) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_TRUE(is_running(*pc.service, "my-game"));
            EXPECT_EQ(testing::files_below(store), *at_start) << "files moved under the game";
            EXPECT_EQ(read_file(store / "s0.sav"), "old 0");
        } else {
            EXPECT_FALSE(result.has_value()) << "the game started on the silent share";
            EXPECT_EQ(result ? "" : result.error().code(), "save-root-not-answering");
            EXPECT_EQ(result ? "" : result.error().message(),
                      base::fill(saves::failures::start_waits_for_folder.sentence,
                                 {core::utf8_lossy(root.native())}));
            share.resume();
        }
        write_file(exits, "");
        EXPECT_TRUE(pc.idle("my-game"));
    }
}

// The reference server, and the play folder of the computer "pc" on a small disk of its own.
class RecoveryOnASmallDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
    }

    TempDir dir;
    saves::testing::RefServer server{dir / "server", testing::catalogue};
    SmallDisk disk{dir / "pc" / "data" / "play", 1024 * 1024};
};

// A game that ran 25 hours is ended by the recovery while the data disk is full: its pieces are
// reported, but neither the end nor the report reaches the file, and the launcher closes with
// the disk still full. The next start ends the session again and reports it again; the server
// counts its 90,000 seconds once.
TEST_F(RecoveryOnASmallDisk, ASessionEndedTwiceIsCountedOnce) {
    play::StoreFile file;
    file.running = {recorded("long", "my-game", 4'194'000, 0, 25 * hour)};
    {
        Computer pc(server, dir / "pc", testing::alice);
        ASSERT_TRUE(sessions::save(pc.service->sessions().path(), file));
        ASSERT_TRUE(disk.fill());
        ASSERT_TRUE(first_pass(pc));
        EXPECT_EQ(testing::stat(server, "playtimeBatches"), "[2]");
        EXPECT_EQ(sessions::load(pc.service->sessions().path()), file);
        // Closed on the full disk: the end is lost, but not the play time, which the server has.
        EXPECT_EQ(shutdown(*pc.service), std::vector<core::CoreError>{});
    }
    disk.free();
    Computer pc(server, dir / "pc", testing::alice);
    ASSERT_TRUE(first_pass(pc));
    EXPECT_EQ(testing::stat(server, "playtimeBatches"), "[2,2]");
    const auto stored = sessions::load(pc.service->sessions().path());
    EXPECT_TRUE(stored.running.empty());
    ASSERT_EQ(stored.sessions.size(), 2u);
    EXPECT_TRUE(stored.sessions[1].syncedMs.has_value());
    EXPECT_EQ(server_seconds(pc, "my-game"), 90'000u);
}

// A download the full data disk could not record is held, and the status says so. Space comes
// back, a retry pass runs, the game saves again and the launcher is killed before its exit. The
// next start has the download on file: the new saves upload on top of it, no conflict with it.
TEST_F(RecoveryOnASmallDisk, ARetryPassWritesTheHeldSyncStates) {
    Computer other(server, dir / "other", testing::alice);
    Computer pc(server, dir / "pc", testing::alice);
    const auto client = pc.access->online_api();
    const auto detail = pc.access->game_detail("my-game");
    ASSERT_TRUE(detail.has_value());
    for (const Computer* c : {&other, &pc}) {
        ASSERT_TRUE(saves::sync::record_rules(c->service->saves(), "my-game",
                                              detail->data.cloudSaves, "linux-x64"));
    }
    std::filesystem::create_directories(other.home / ".my-game");
    write_file(other.home / ".my-game" / "slot.sav", "from the other computer");
    const auto uploaded = saves::sync::sync(other.service->saves(), client.get(), "my-game");
    ASSERT_TRUE(uploaded && std::holds_alternative<ipc::SyncUploaded>(*uploaded))
        << outcome(uploaded);

    ASSERT_TRUE(disk.fill());
    const auto downloaded = saves::sync::sync(pc.service->saves(), client.get(), "my-game");
    ASSERT_FALSE(downloaded.has_value()) << outcome(downloaded);
    EXPECT_EQ(read_file(pc.home / ".my-game" / "slot.sav"), "from the other computer");
    const auto folder = (pc.data / "play" / "saves").string();
    const auto shown = saves::status_for(*pc.service, "my-game");
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    EXPECT_EQ(shown->lastError,
              "The launcher couldn't record the state of this game's cloud saves on this computer "
              "because the disk that holds " +
                  folder +
                  " is full. Free some space there before you close the launcher: it records it "
                  "at the next sync or when it closes.");

    disk.free();
    ASSERT_TRUE(first_pass(pc));
    write_file(pc.home / ".my-game" / "slot.sav", "played after the download");
    // Killed: the next start reads what is on disk; this service never ran its exit.
    Computer next(server, dir / "pc", testing::alice);
    const auto head = client->save_slots("my-game")->slots.at(0).head;
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(saves::sync::stored_state(next.service->saves(), "my-game").baseRevisionId, head->id);
    const auto synced = saves::sync::sync(next.service->saves(), client.get(), "my-game");
    ASSERT_TRUE(synced && std::holds_alternative<ipc::SyncUploaded>(*synced)) << outcome(synced);
    EXPECT_EQ(client->save_slots("my-game")->slots.at(0).head->parentId, head->id);
}

}  // namespace
}  // namespace play

// The launch pipeline end to end: the reference server as a child process, installed copies of
// the stand-in game, real spawns, the saves sync and the play-time reports.
#include "play/launch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "play/after_exit.h"
#include "play/saves_commands.h"
#include "play_testing/refserver_rig.h"
#include "saves/archive.h"
#include "saves/listing.h"
#include "saves/sync.h"
#include "testing/eventually.h"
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

class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<saves::testing::RefServer>(dir / "server", testing::catalogue);
        ASSERT_TRUE(server->ok()) << "the reference server did not start: " << server->error();
    }

    // Makes a slot.sav holding `text` the cloud head of alice's my-game, as another computer.
    void cloud_save(const std::string& text) {
        TempDir other;
        write_file(other / "slot.sav", text);
        const auto archive = saves::pack(*saves::fingerprint(other.path(), {}, {}));
        ASSERT_TRUE(archive.has_value());
        server->control(net::Method::post, "/saves",
                        R"({"account":"alice","game":"my-game","archiveBase64":")" +
                            testing::base64(*archive) + R"("})");
    }

    // The cloud head of alice's my-game.
    std::optional<api::SaveRevision> head() const {
        return server->client(testing::alice)->save_slots("my-game")->slots.at(0).head;
    }

    // A launch of the game that writes nothing: "started" (once it has exited), or the code it
    // was refused with.
    static std::string relaunch(Computer& pc) {
        const auto quiet = pc.install("my-game", std::string(testing::my_game_id), {});
        const auto launched = launch(pc.service, "my-game", quiet, {});
        if (!launched) {
            return launched.error().code();
        }
        return pc.idle("my-game") ? "started" : "still running";
    }

    TempDir dir;
    std::unique_ptr<saves::testing::RefServer> server;
};

TEST_F(LaunchTest, OnlineLaunchRunsSyncsAndReports) {
    Computer pc(*server, dir / "pc", testing::alice);
    std::filesystem::create_directories(pc.home / ".my-game");
    write_file(pc.home / ".my-game" / "slot.sav", "level 1");
    const auto game = pc.install(
        "my-game", std::string(testing::my_game_id),
        {"--write", (pc.home / ".my-game" / "slot.sav").string() + "=level 2", "--exit", "0"});
    const auto result = launch(pc.service, "my-game", game, {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->offline);
    ASSERT_TRUE(result->saves.has_value());
    EXPECT_EQ(result->savesError, std::nullopt);
    ASSERT_TRUE(pc.idle("my-game"));

    const auto names = pc.events->names();
    EXPECT_EQ(names, (std::vector<std::string>{"play:state", "play:saves", "play:state",
                                               "play:state", "play:session", "play:saves"}));
    const auto payloads = pc.events->payloads();
    EXPECT_NE(payloads[0].find(R"("state":"launching")"), std::string::npos);
    EXPECT_NE(payloads[2].find(R"("state":"running")"), std::string::npos);
    EXPECT_NE(payloads[3].find(R"("state":"exited","error":null)"), std::string::npos);
    EXPECT_NE(payloads[4].find(result->sessionId), std::string::npos);
    EXPECT_NE(payloads[5].find(R"("phase":"after-exit","outcome":{"kind":"uploaded")"),
              std::string::npos)
        << payloads[5];
    EXPECT_EQ(testing::stat(*server, "playtimeBatches"), "[1]");
    EXPECT_TRUE(sessions::unsynced(pc.service->sessions()).empty());

    const auto summary = playtime(*pc.service, "my-game");
    EXPECT_EQ(summary.unsyncedSessions, 0u);
    EXPECT_EQ(summary.recent.size(), 1u);
    EXPECT_TRUE(summary.lastPlayedAt.has_value());
}

// 400 save files on a network share that answers a few milliseconds of every 0.3 s: the
// launch's sync waits for it however long the work takes, uploads them, and the game starts.
TEST_F(LaunchTest, ALaunchWithItsSavesOnASlowShareSyncsAndStarts) {
    Computer pc(*server, dir / "pc", testing::alice, std::chrono::hours(1),
                auth::clock::system_clock(), std::chrono::seconds(3));
    const auto store = dir / "store";
    core::testing::StuckDrive drive(store, pc.home / ".my-game");
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    for (int i = 0; i < 400; ++i) {
        write_file(store / fmt::format("slot{:03}.sav", i), std::string(4096, 'a' + i % 26));
    }
    const auto game = pc.install("my-game", std::string(testing::my_game_id), {"--exit", "0"});

    drive.slow(std::chrono::milliseconds(5), std::chrono::milliseconds(300));
    const auto result = launch(pc.service, "my-game", game, {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->savesError, std::nullopt);
    ASSERT_TRUE(result->saves.has_value());
    EXPECT_TRUE(std::holds_alternative<ipc::SyncUploaded>(*result->saves));
    drive.resume();  // the push after the game's exit lists the folder once more: no need to wait
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_EQ(head()->size, saves::pack(*saves::fingerprint(store, {}, {}))->size());
}

// The exit while a sync is held in the save folder's share, which stopped once the sync had
// listed the folder (while the server held its look at the cloud): the play service's shutdown
// does not wait for it.
TEST_F(LaunchTest, TheExitDoesNotWaitForASyncHeldInAStoppedShare) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto store = dir / "store";
    core::testing::StuckDrive drive(store, pc.home / ".my-game");
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    write_file(store / "slot.sav", "level 1");
    const auto& saves = pc.service->saves();
    const api::CloudSaves rules{
        true, std::nullopt, {{"linux-x64", api::SaveLocation{"{home}/.my-game", {"**"}, {}}}}};
    ASSERT_TRUE(saves::sync::record_rules(saves, "my-game", rules, "linux-x64"));
    const auto client = server->client(testing::alice);
    server->control(net::Method::post, "/faults",
                    R"({"match":{"method":"GET","route":"/api/v1/games/{slug}/saves"},)"
                    R"("times":1,"latencyMs":1500})");
    auto held = std::async(std::launch::async,
                           [&] { return saves::sync::sync(saves, client.get(), "my-game"); });
    ASSERT_TRUE(core::testing::eventually([&] {
        return testing::stat(*server, "requests").find("GET /api/v1/games/{slug}/saves") !=
               std::string::npos;
    }));
    drive.stop();
    // The server answered and the sync's upload went on to read the files: it waits in the share.
    ASSERT_TRUE(core::testing::eventually(
        [] { return core::testing::StuckDrive::holds(::getpid()); }, std::chrono::seconds(30)))
        << "the sync never reached the share";

    pc.exit.request_stop();  // first, as the shell does
    auto exiting = std::async(std::launch::async, [&] { return shutdown(*pc.service); });
    const bool ended = exiting.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!ended) {
        drive.resume();  // so that the test goes on to fail instead of hanging
    }
    EXPECT_TRUE(ended) << "the exit waited for the sync held in the share";
    (void)exiting.get();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto synced = held.get();
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error().code(), "save-root-not-answering");
    EXPECT_TRUE(client->save_slots("my-game")->slots.empty());
}

TEST_F(LaunchTest, RefusalsRemoveTheEntryAndReportFailed) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto mine = pc.install("my-game", std::string(testing::my_game_id), {});
    const auto other = pc.install("not-mine", std::string(testing::other_game_id), {});
    const settings::LaunchOptions skip{"", {}, true};

    EXPECT_EQ(launch(pc.service, "Not A Slug", mine, skip).error(),
              (core::CoreError{"not-found", "There is no such game."}));
    EXPECT_TRUE(pc.events->names().empty());

    EXPECT_EQ(launch(pc.service, "not-mine", other, skip).error(),
              (core::CoreError{"not-owned", "This game isn't in your library."}));
    EXPECT_EQ(launch(pc.service, "my-game", other, skip).error(),
              (core::CoreError{"not-installed", "That folder holds a different game."}));
    EXPECT_EQ(
        launch(pc.service, "my-game", mine, settings::LaunchOptions{"'", {}, true}).error().code(),
        "invalid-options");
    EXPECT_EQ(launch(pc.service, "my-game", dir / "nowhere", skip).error().code(), "not-installed");
    EXPECT_FALSE(is_running(*pc.service, "my-game"));
    EXPECT_FALSE(is_running(*pc.service, "not-mine"));
    EXPECT_EQ(
        pc.events->lines()[1],
        R"(play:state {"gameSlug":"not-mine","state":"failed","error":"This game isn't in your library."})");
    EXPECT_EQ(
        pc.events->lines()[3],
        R"(play:state {"gameSlug":"my-game","state":"failed","error":"That folder holds a different game."})");

    // A program without execute permission, and one linked out of the install folder.
    using std::filesystem::perms;
    std::filesystem::permissions(mine / "game",
                                 perms::owner_exec | perms::group_exec | perms::others_exec,
                                 std::filesystem::perm_options::remove);
    EXPECT_EQ(launch(pc.service, "my-game", mine, skip).error(),
              (core::CoreError{"spawn-failed", "The game couldn't be started: Permission denied"}));
    std::filesystem::remove(mine / "game");
    std::filesystem::create_symlink(testing::test_game, mine / "game");
    EXPECT_EQ(launch(pc.service, "my-game", mine, skip).error().code(), "unsafe-launch-path");
    EXPECT_FALSE(is_running(*pc.service, "my-game"));
}

TEST_F(LaunchTest, ALaunchDuringTheExitStartsNoGame) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto marker = pc.home / "started";
    const auto game = pc.install("my-game", std::string(testing::my_game_id),
                                 {"--write", marker.string() + "=yes", "--exit", "0"});
    pc.exit.request_stop();
    const auto result = launch(pc.service, "my-game", game, settings::LaunchOptions{"", {}, true});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (core::CoreError{"cancelled",
                                               "The launcher is closing, so the game "
                                               "was not started."}));
    EXPECT_FALSE(is_running(*pc.service, "my-game"));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(LaunchTest, ChannelMustStillBeOpen) {
    Computer pc(*server, dir / "pc", testing::bob);
    const auto beta =
        pc.install("my-game", std::string(testing::my_game_id), {}, contracts::GameChannel::beta);
    EXPECT_EQ(launch(pc.service, "my-game", beta, settings::LaunchOptions{"", {}, true}).error(),
              (core::CoreError{"channel-not-allowed",
                               "You no longer have access to this game's channel. Switch to the "
                               "stable channel."}));
}

TEST_F(LaunchTest, OfflineLaunchSkipsOwnershipAndQueuesSaves) {
    Computer pc(*server, dir / "pc", testing::alice);
    pc.access->set_offline(true);
    const auto other = pc.install("not-mine", std::string(testing::other_game_id), {"--exit", "4"});
    const auto result = launch(pc.service, "not-mine", other, {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->offline);
    ASSERT_TRUE(pc.idle("not-mine"));
    EXPECT_NE(pc.events->payloads()[3].find("The game exited with code 4."), std::string::npos);
    // No connection: nothing reported, the session waits.
    EXPECT_EQ(testing::stat(*server, "playtimeBatches"), "[]");
    EXPECT_EQ(sessions::unsynced(pc.service->sessions()).size(), 1u);
}

TEST_F(LaunchTest, ConflictRefusesTheLaunch) {
    Computer pc(*server, dir / "pc", testing::alice);
    std::filesystem::create_directories(pc.home / ".my-game");
    write_file(pc.home / ".my-game" / "slot.sav", "mine");
    cloud_save("theirs");
    const auto game = pc.install("my-game", std::string(testing::my_game_id), {});
    const auto refused = launch(pc.service, "my-game", game, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "save-conflict");
    EXPECT_EQ(pc.events->names(), (std::vector<std::string>{"play:state", "play:save-conflict",
                                                            "play:saves", "play:state"}));
    EXPECT_FALSE(is_running(*pc.service, "my-game"));
    // Skipping cloud saves lets it start, and the conflict waits for the choice all the same.
    const auto skipped = launch(pc.service, "my-game", game, settings::LaunchOptions{"", {}, true});
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->saves, std::nullopt);
    ASSERT_TRUE(pc.idle("my-game"));
    const auto status = saves::status_for(*pc.service, "my-game");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->conflict.has_value());
}

// A play with cloud saves skipped past a recorded conflict: the game saves, exits, and nothing
// is pushed. The dialog opened then shows this computer's saves as the play left them (newer
// than the cloud's, as they are), and one press of "Keep this computer's" uploads exactly them.
TEST_F(LaunchTest, TheConflictAfterAPlayPastItShowsThePlayAndOneChoiceKeepsIt) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto save = pc.home / ".my-game" / "slot.sav";
    std::filesystem::create_directories(save.parent_path());
    write_file(save, "mine");
    cloud_save("theirs");
    const auto game =
        pc.install("my-game", std::string(testing::my_game_id),
                   {"--write", save.string() + "=played on past the conflict", "--exit", "0"});
    const auto refused = launch(pc.service, "my-game", game, {});
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(refused.error().code(), "save-conflict");
    const auto found = saves::status_for(*pc.service, "my-game")->conflict;
    ASSERT_TRUE(found.has_value());

    ASSERT_TRUE(launch(pc.service, "my-game", game, settings::LaunchOptions{"", {}, true}));
    ASSERT_TRUE(pc.idle("my-game"));
    ASSERT_EQ(read_file(save), "played on past the conflict");
    const auto view = saves::conflict_for(*pc.service, "my-game");
    ASSERT_TRUE(view.has_value()) << view.error().message();
    ASSERT_TRUE(view->has_value());
    EXPECT_EQ((*view)->local.size, std::string("played on past the conflict").size());
    ASSERT_TRUE((*view)->local.time && (*view)->cloud.time);
    EXPECT_GT(*(*view)->local.time, *(*view)->cloud.time);
    EXPECT_EQ((*view)->cloud, found->cloud);

    const auto kept = saves::resolve_conflict(*pc.service, "my-game",
                                              saves::sync::ConflictResolution::keep_local);
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    ASSERT_TRUE(std::holds_alternative<ipc::SyncUploaded>(*kept));
    const auto now = head();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->id, std::get<ipc::SyncUploaded>(*kept).revisionId);
    EXPECT_EQ(now->size, saves::pack(*saves::fingerprint(save.parent_path(), {}, {}))->size());
}

// The same on a full data disk, where the conflict can't be recorded: it is held and stands all
// the same, so the game does not start on saves the player has yet to choose between; once
// there is room it is recorded and the launch still waits for the choice.
TEST_F(LaunchTest, AConflictFoundOnAFullDataDiskRefusesTheLaunch) {
    SmallDisk disk(dir / "pc" / "data", 1024 * 1024);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    Computer pc(*server, dir / "pc", testing::alice);
    const auto save = pc.home / ".my-game" / "slot.sav";
    std::filesystem::create_directories(save.parent_path());
    write_file(save, "mine");
    cloud_save("theirs");
    const auto game = pc.install("my-game", std::string(testing::my_game_id),
                                 {"--write", save.string() + "=played on", "--exit", "0"});

    ASSERT_TRUE(disk.fill());
    const auto refused = launch(pc.service, "my-game", game, {});
    EXPECT_EQ(refused ? "started" : refused.error().code(), "save-conflict");
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_EQ(read_file(save), "mine");

    disk.free();
    const auto again = launch(pc.service, "my-game", game, {});
    EXPECT_EQ(again ? "started" : again.error().code(), "save-conflict");
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_EQ(read_file(save), "mine");
    const auto stored = json::read<saves::SyncState>(
        read_file(saves::sync::state_path(pc.data / "play", "my-game")));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->conflict.has_value());
}

// A new computer whose data disk is full: the launch can store neither the save rules nor the
// download it makes, the game saves, and the push after the exit can't record its upload. All
// of it is held: the launch and the exit say what wasn't recorded and where room is needed, the
// play service's shutdown writes it once there is room, and the next launch is in step.
TEST_F(LaunchTest, ALaunchOnAFullDataDiskIsRecordedAtTheExitOnceThereIsRoom) {
    SmallDisk disk(dir / "pc" / "data", 1024 * 1024);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    cloud_save("from the cloud");
    auto pc = std::make_unique<Computer>(*server, dir / "pc", testing::alice);
    const auto save = pc->home / ".my-game" / "slot.sav";
    const auto game = pc->install("my-game", std::string(testing::my_game_id),
                                  {"--write", save.string() + "=played here", "--exit", "0"});
    const std::string folder = (pc->data / "play" / "saves").string();

    ASSERT_TRUE(disk.fill());
    const auto launched = launch(pc->service, "my-game", game, {});
    ASSERT_TRUE(launched.has_value()) << launched.error().message();
    ASSERT_TRUE(launched->savesError.has_value()) << json::write(*launched);
    EXPECT_EQ(launched->savesError->message,
              "The cloud save was downloaded, but the launcher couldn't record the download on "
              "this computer because the disk that holds " +
                  folder +
                  " is full. Free some space there before you close the launcher: it records the "
                  "download at the next sync or when it closes.");
    ASSERT_TRUE(pc->idle("my-game"));
    EXPECT_EQ(read_file(save), "played here");
    const auto cloud = server->client(testing::alice)->save_slots("my-game");
    ASSERT_TRUE(cloud.has_value());
    const auto head = cloud->slots.at(0).head;
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->deviceName, "pc");
    const auto payloads = pc->events->payloads();
    EXPECT_NE(payloads.back().find(R"("phase":"after-exit","outcome":null)"), std::string::npos)
        << payloads.back();
    EXPECT_NE(payloads.back().find("Your saves were uploaded to the cloud, but the launcher "
                                   "couldn't record the upload on this computer because the "
                                   "disk that holds " +
                                   folder + " is full."),
              std::string::npos)
        << payloads.back();

    disk.free();
    shutdown(*pc->service);  // the exit
    const auto stored = json::read<saves::SyncState>(
        read_file(saves::sync::state_path(pc->data / "play", "my-game")));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->baseRevisionId, head->id);
    EXPECT_TRUE(stored->rules.has_value());

    pc = std::make_unique<Computer>(*server, dir / "pc", testing::alice);  // the next start
    const auto again = launch(pc->service, "my-game", game, {});
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->saves, ipc::SyncOutcome(ipc::SyncUpToDate{}));
    ASSERT_TRUE(pc->idle("my-game"));
}

// The save folder on a drive of its own that is away, its mount point removed: the launch is
// refused with the sync's sentence before the game could make a fresh save there, nothing is
// made at the missing path and the cloud keeps its head. Skipping cloud saves starts the game.
TEST_F(LaunchTest, ASaveDriveThatIsAwayRefusesTheLaunch) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto root = pc.home / ".my-game";
    auto drive = core::testing::Mount::tmpfs(root, 1024 * 1024);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const std::string id(testing::my_game_id);
    const auto game =
        pc.install("my-game", id, {"--write", (root / "slot.sav").string() + "=level 1"});
    ASSERT_TRUE(launch(pc.service, "my-game", game, {}).has_value());
    ASSERT_TRUE(pc.idle("my-game"));
    ASSERT_NE(pc.events->payloads().back().find(R"("outcome":{"kind":"uploaded")"),
              std::string::npos);
    const auto client = server->client(testing::alice);
    const auto head = client->save_slots("my-game")->slots.at(0).head;

    ASSERT_TRUE(drive.unmount());
    ASSERT_TRUE(std::filesystem::remove(root));
    const auto seen = pc.events->names().size();
    const auto refused = launch(pc.service, "my-game", game, {});
    ASSERT_FALSE(refused.has_value());
    const std::string sentence = "The save folder " + root.string() +
                                 " isn't there as it was at the last sync (its drive may not be "
                                 "mounted), so nothing was changed and your cloud saves stay as "
                                 "they are. If that drive is gone for good, choose Keep the "
                                 "cloud's to download your cloud save into the folder as it is "
                                 "now. If you deleted the folder yourself, choose Keep the "
                                 "cloud's to get your saves back, or make the folder again on "
                                 "the same disk to start over with no saves.";
    EXPECT_EQ(refused.error(), (core::CoreError{"save-root-missing", sentence}));
    const auto names = pc.events->names();
    EXPECT_EQ(
        std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(seen), names.end()),
        (std::vector<std::string>{"play:state", "play:saves", "play:state"}));
    EXPECT_NE(pc.events->payloads().back().find(sentence), std::string::npos);
    EXPECT_FALSE(is_running(*pc.service, "my-game"));
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(client->save_slots("my-game")->slots.at(0).head, head);

    const auto quiet = pc.install("my-game", id, {});
    const auto skipped =
        launch(pc.service, "my-game", quiet, settings::LaunchOptions{"", {}, true});
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
    ASSERT_TRUE(pc.idle("my-game"));
}

// The save folder moved to another disk with `mv` and a link left at its old path with `ln -s`:
// the launch goes on (its files stand behind the link, unchanged), the game saves through the
// link, that save uploads after its exit, and the other computer's launch gets it.
TEST_F(LaunchTest, ASaveFolderMovedBehindALinkLaunchesAndSyncs) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto root = pc.home / ".my-game";
    const std::string id(testing::my_game_id);
    const auto first =
        pc.install("my-game", id, {"--write", (root / "slot.sav").string() + "=level 1"});
    ASSERT_TRUE(launch(pc.service, "my-game", first, {}).has_value());
    ASSERT_TRUE(pc.idle("my-game"));
    const auto uploaded = head();

    const auto disk = core::testing::Mount::tmpfs(dir / "disk", 1024 * 1024);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    // What `mv` does across file systems, then `ln -s`.
    const auto moved = disk.at() / "my-game";
    std::filesystem::copy(root, moved, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(root);
    std::filesystem::create_directory_symlink(moved, root);

    const auto second =
        pc.install("my-game", id, {"--write", (root / "slot.sav").string() + "=level 2"});
    const auto started = launch(pc.service, "my-game", second, {});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(started->saves.has_value());
    EXPECT_TRUE(std::holds_alternative<ipc::SyncUpToDate>(*started->saves));
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_NE(
        pc.events->payloads().back().find(R"("phase":"after-exit","outcome":{"kind":"uploaded")"),
        std::string::npos)
        << pc.events->payloads().back();
    EXPECT_NE(head(), uploaded);
    EXPECT_EQ(read_file(moved / "slot.sav"), "level 2");
    EXPECT_TRUE(std::filesystem::is_symlink(root));

    Computer other(*server, dir / "other", testing::alice);
    EXPECT_EQ(relaunch(other), "started");
    EXPECT_EQ(read_file(other.home / ".my-game" / "slot.sav"), "level 2");
}

// The save folder a link to a drive that is gone: the launch is refused with the sentence that
// names the link, nothing is made where it points, and skipping cloud saves starts the game.
TEST_F(LaunchTest, ASaveFolderBehindALinkWhoseDriveIsGoneRefusesTheLaunch) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto root = pc.home / ".my-game";
    auto drive = core::testing::Mount::tmpfs(dir / "media", 1024 * 1024);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const auto target = dir / "media" / "my-game";
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, root);
    const std::string id(testing::my_game_id);
    const auto game =
        pc.install("my-game", id, {"--write", (root / "slot.sav").string() + "=level 1"});
    ASSERT_TRUE(launch(pc.service, "my-game", game, {}).has_value());
    ASSERT_TRUE(pc.idle("my-game"));
    const auto uploaded = head();

    ASSERT_TRUE(drive.unmount());
    const auto refused = launch(pc.service, "my-game", game, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "save-root-link-broken");
    EXPECT_TRUE(refused.error().message().starts_with("The save folder " + root.string() +
                                                      " is a link to " + target.string()))
        << refused.error().message();
    EXPECT_FALSE(is_running(*pc.service, "my-game"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "media"));
    EXPECT_EQ(head(), uploaded);
    const auto quiet = pc.install("my-game", id, {});
    const auto skipped =
        launch(pc.service, "my-game", quiet, settings::LaunchOptions{"", {}, true});
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
    ASSERT_TRUE(pc.idle("my-game"));
}

// The save drive pulled while the game runs, and the game saving again: it makes its folder
// anew on the system disk (as games do) and writes one file. The push after its exit meets the
// cloud save as a conflict instead of uploading that file: the cloud head stays, the other
// computer keeps both its files, and the drive back is no upload over the cloud either.
TEST_F(LaunchTest, ADrivePulledWhileTheGameRunsIsNoUploadOverTheCloud) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto root = pc.home / ".my-game";
    core::testing::Drive drive(dir / "drive", root, 1024 * 1024);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const std::string id(testing::my_game_id);
    const auto first = pc.install("my-game", id,
                                  {"--write", (root / "slot.sav").string() + "=level 1", "--write",
                                   (root / "extra.sav").string() + "=bonus level"});
    ASSERT_TRUE(launch(pc.service, "my-game", first, {}).has_value());
    ASSERT_TRUE(pc.idle("my-game"));
    const auto uploaded = head();
    Computer other(*server, dir / "other", testing::alice);
    ASSERT_EQ(relaunch(other), "started");

    const auto go = dir / "go";
    const auto autosave =
        pc.install("my-game", id,
                   {"--await", go.string(), "--write", (root / "slot.sav").string() + "=autosave"});
    ASSERT_TRUE(launch(pc.service, "my-game", autosave, {}).has_value());
    ASSERT_TRUE(drive.pull(true));
    write_file(go, "");
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_EQ(read_file(root / "slot.sav"), "autosave");
    EXPECT_NE(
        pc.events->payloads().back().find(R"("phase":"after-exit","outcome":{"kind":"conflict")"),
        std::string::npos)
        << pc.events->payloads().back();
    EXPECT_EQ(head(), uploaded);

    EXPECT_EQ(relaunch(other), "started");
    EXPECT_EQ(read_file(other.home / ".my-game" / "slot.sav"), "level 1");
    EXPECT_EQ(read_file(other.home / ".my-game" / "extra.sav"), "bonus level");

    ASSERT_TRUE(drive.plug()) << drive.error();
    EXPECT_EQ(relaunch(pc), "save-conflict");
    EXPECT_EQ(head(), uploaded);
}

// The one launch the drive-away refusal allows, with cloud saves skipped, lets the game start a
// new save at the bare mount point; the next launch meets it with the cloud save as a conflict
// and uploads nothing.
TEST_F(LaunchTest, ASaveMadeAtTheBareMountPointIsNoUpload) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto root = pc.home / ".my-game";
    core::testing::Drive drive(dir / "drive", root, 1024 * 1024);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const std::string id(testing::my_game_id);
    const auto game =
        pc.install("my-game", id, {"--write", (root / "slot.sav").string() + "=level 7"});
    ASSERT_TRUE(launch(pc.service, "my-game", game, {}).has_value());
    ASSERT_TRUE(pc.idle("my-game"));
    const auto uploaded = head();

    ASSERT_TRUE(drive.pull(false));
    const auto fresh =
        pc.install("my-game", id, {"--write", (root / "slot.sav").string() + "=level 1"});
    ASSERT_TRUE(launch(pc.service, "my-game", fresh, settings::LaunchOptions{"", {}, true}));
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_EQ(relaunch(pc), "save-conflict");
    EXPECT_EQ(head(), uploaded);
}

// An update moves the game's save folder: the computer that synced the old one downloads the
// cloud save into the new one and the game starts; nothing empty is uploaded.
TEST_F(LaunchTest, ASaveFolderTheUpdateMovesTakesTheCloudSave) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto root = pc.home / ".my-game";
    std::filesystem::create_directories(root);
    const std::string id(testing::my_game_id);
    const auto game =
        pc.install("my-game", id, {"--write", (root / "slot.sav").string() + "=level 3"});
    ASSERT_TRUE(launch(pc.service, "my-game", game, {}).has_value());
    ASSERT_TRUE(pc.idle("my-game"));
    const auto uploaded = head();

    std::string moved(testing::catalogue);
    const std::string old_root = R"("{home}/.my-game")";
    moved.replace(moved.find(old_root), old_root.size(), R"("{home}/.my-game-2")");
    write_file(dir / "server" / "catalogue.json", moved);
    const auto started = launch(pc.service, "my-game", pc.install("my-game", id, {}), {});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(started->saves.has_value());
    EXPECT_TRUE(std::holds_alternative<ipc::SyncDownloaded>(*started->saves));
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_EQ(read_file(pc.home / ".my-game-2" / "slot.sav"), "level 3");
    EXPECT_EQ(head(), uploaded);
}

TEST_F(LaunchTest, SecondLaunchOfARunningGameIsRefused) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto game =
        pc.install("my-game", std::string(testing::my_game_id), {"--sleep-ms", "60000"});
    const settings::LaunchOptions skip{"", {}, true};
    auto first =
        std::async(std::launch::async, [&] { return launch(pc.service, "my-game", game, skip); });
    ASSERT_TRUE(pc.events->wait_for(R"("state":"launching")"));
    const auto second = launch(pc.service, "my-game", game, skip);
    EXPECT_EQ(second.error(),
              (core::CoreError{"already-running", "This game is already running."}));
    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(force_stop(*pc.service, "my-game", true).has_value());
    ASSERT_TRUE(pc.idle("my-game"));
    EXPECT_EQ(std::ranges::count(pc.events->names(), "play:state"), 3);
}

// The game exits with a replace of its saves cut short in the folder, and its push after exit
// waits for the sync lock (another game's sync holds it) when the player starts it again with
// cloud saves skipped: the push asks whether the game runs once it has the lock, finds it
// running and moves nothing; the put-back waits for the sync after the game's exit.
TEST_F(LaunchTest, APushThatWaitedForTheLockMovesNothingUnderAGameStartedMeanwhile) {
    Computer pc(*server, dir / "pc", testing::alice);
    const auto game = pc.install("my-game", std::string(testing::my_game_id), {});
    const auto first_exits = dir / "first-exits";
    const auto second_exits = dir / "second-exits";
    const settings::LaunchOptions synced{"--await " + first_exits.string(), {}, false};
    const settings::LaunchOptions skipped{"--await " + second_exits.string(), {}, true};
    const auto root = pc.home / ".my-game";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(launch(pc.service, "my-game", game, synced).has_value());
    ASSERT_TRUE(testing::replace_cut_short(root)) << "every replace ended before the kill";
    const auto cut_short = testing::files_below(pc.home);

    const auto& saves = pc.service->saves();
    std::future<std::expected<ipc::LaunchResult, core::CoreError>> again;
    {
        const auto busy = saves.sync_lock().lock();
        write_file(first_exits, "");
        ASSERT_TRUE(core::testing::eventually([&] { return saves.sync_lock().queued() == 2; }))
            << "the push after exit never asked for the lock";
        again = std::async(std::launch::async,
                           [&] { return launch(pc.service, "my-game", game, skipped); });
        ASSERT_TRUE(core::testing::eventually([&] {
            return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   saves.sync_lock().queued() == 3;
        }));
    }
    ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto started = again.get();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(pc.events->wait_for(R"("phase":"after-exit")"));
    EXPECT_TRUE(is_running(*pc.service, "my-game"));
    EXPECT_EQ(testing::files_below(pc.home), cut_short) << "files moved under the running game";
    const auto payloads = pc.events->payloads();
    const auto pushed_after_exit = std::ranges::find_if(payloads, [](const std::string& p) {
        return p.find(R"("phase":"after-exit")") != std::string::npos;
    });
    EXPECT_NE(pushed_after_exit->find("save-put-back-waiting"), std::string::npos)
        << *pushed_after_exit;

    write_file(second_exits, "");
    ASSERT_TRUE(pc.idle("my-game"));
    const auto client = pc.access->online_api();
    const auto pushed = saves::sync::push(saves, client.get(), "my-game");
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(read_file(root / "s0.sav"), "old 0");
    EXPECT_FALSE(std::filesystem::exists(saves::staging_folder(root)));
}

// A game whose data folder stops taking writes, at its launch (and takes them again before the
// exit) or at its exit (and takes them again only when the launcher closes): either way the
// play time of a real game is recorded with its real length, an exited game is never shown as
// running, and the launch or the exit says that the play time isn't recorded yet.
TEST_F(LaunchTest, PlayTimeOnADataFolderThatStopsTakingWrites) {
    const struct {
        const char* what;
        bool full;       // else read-only
        bool at_launch;  // else at the exit
    } cases[] = {
        {"full at the launch", true, true},
        {"full at the exit", true, false},
        {"read-only at the launch", false, true},
        {"read-only at the exit", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto base = dir / ("pc" + std::to_string(++n));
        core::testing::SmallDisk disk(base / "data" / "play", 256 * 1024);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        const auto refuse = [&] { return c.full ? disk.fill() : disk.set_read_only(true); };
        const auto take = [&] {
            disk.free();
            return c.full || disk.set_read_only(false);
        };
        const auto clock = std::make_shared<core::testing::ManualClock>();
        Computer pc(*server, base, testing::alice, std::chrono::hours(1), clock);
        pc.access->set_offline(true);
        const auto game =
            pc.install("my-game", std::string(testing::my_game_id), {"--sleep-ms", "120000"});
        const std::int64_t started = clock->now_ms();

        if (c.at_launch) {
            ASSERT_TRUE(refuse());
        }
        const auto launched =
            launch(pc.service, "my-game", game, settings::LaunchOptions{"", {}, true});
        ASSERT_TRUE(launched.has_value()) << launched.error().message();
        const std::string answer = json::write(*launched);
        EXPECT_EQ(answer.find(R"("playtimeError":{"code":"io","message":"This game's play time)") !=
                      std::string::npos,
                  c.at_launch)
            << answer;
        EXPECT_TRUE(playtime(*pc.service, "my-game").runningSince.has_value());
        clock->advance(4000);
        if (c.at_launch) {
            ASSERT_TRUE(take());
        } else {
            ASSERT_TRUE(refuse());
        }
        ASSERT_TRUE(force_stop(*pc.service, "my-game", true).has_value());
        ASSERT_TRUE(pc.idle("my-game"));
        const auto exited = pc.events->payloads()[2];
        EXPECT_EQ(exited.find(R"("state":"exited","error":null,"playtimeError":{"code":"io")") !=
                      std::string::npos,
                  !c.at_launch)
            << exited;

        for (const std::int64_t later : {0, 60'000}) {
            clock->advance(later);
            const auto summary = playtime(*pc.service, "my-game");
            EXPECT_EQ(summary.runningSince, std::nullopt);
            EXPECT_EQ(summary.totalSeconds, 4u);
        }
        if (!c.at_launch) {
            ASSERT_TRUE(take());
            shutdown(*pc.service);  // the launcher closes
        }
        const auto file = sessions::load(pc.service->sessions().path());
        EXPECT_TRUE(file.running.empty());
        EXPECT_EQ(file.sessions,
                  (std::vector{play::LocalSession{
                      launched->sessionId, "my-game", std::string(testing::my_game_id), "device-1",
                      started, started + 4000, std::nullopt, pc.access->account_id()}}));
    }
}

play::LocalSession unsynced_session(int i) {
    const std::int64_t start = 1'767'225'600'000 + std::int64_t{i} * 60'000;
    return play::LocalSession{"00000000-0000-4000-8000-" + fmt::format("{:012d}", i),
                              "my-game",
                              std::string(testing::my_game_id),
                              "device-1",
                              start,
                              start + 30'000,
                              std::nullopt,
                              std::nullopt};
}

TEST_F(LaunchTest, PlaytimeGoesInBatchesOfAHundred) {
    for (const bool fail_second : {false, true}) {
        if (fail_second) {
            // A fresh server: its counters start empty.
            server.reset();
            server =
                std::make_unique<saves::testing::RefServer>(dir / "server2", testing::catalogue);
            ASSERT_TRUE(server->ok()) << server->error();
        }
        Computer pc(*server, dir / (fail_second ? "pc2" : "pc1"), testing::alice);
        play::StoreFile file;
        for (int i = 0; i < 250; ++i) {
            file.sessions.push_back(unsynced_session(i));
        }
        ASSERT_TRUE(sessions::save(pc.service->sessions().path(), file));
        if (fail_second) {
            server->control(
                net::Method::post, "/faults",
                R"({"match":{"route":"/api/v1/playtime"},"skip":1,"times":1,"status":400})");
        }
        // The faulted request is answered before the server counts it.
        const auto reported = report_playtime(*pc.service);
        EXPECT_EQ(reported.has_value(), !fail_second);
        EXPECT_EQ(testing::stat(*server, "playtimeBatches"),
                  fail_second ? "[100]" : "[100,100,50]");
        EXPECT_EQ(sessions::unsynced(pc.service->sessions()).size(), fail_second ? 150u : 0u);
    }
}

}  // namespace
}  // namespace play

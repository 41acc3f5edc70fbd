// The play plugin through the shell as the page calls it, over the real play service: the
// reference server on loopback, installed copies of the stand-in game run as real processes,
// real folders and an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/play_cell.h"
#include "auth/clock.h"
#include "ipc/results.h"
#include "json/json.h"
#include "play/after_exit.h"
#include "play/play_service.h"
#include "play/sessions.h"
#include "play_plugin_fixture.h"
#include "play_testing/install_fixture.h"
#include "testing/fixture_required.h"
#include "testing/https_server.h"
#include "testing/mounts.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace commands::play {
namespace {

using testing::eventually;
using testing::PlayApp;
using testing::put;
namespace fs = std::filesystem;

// These ids must stay equal to the ones in the catalogue below, because install() writes them into
// the installed copies and the server knows the games by them.
constexpr std::string_view my_game_id = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view other_game_id = "00000000-0000-4000-8000-000000000002";

// Only my-game is granted to alice, the user the tests sign in, so launching not-mine fails as not
// owned. The three news items are listed newest first, and the tests rely on n3 being at index 0
// and n2 at index 1.
constexpr std::string_view catalogue = R"({
  "games": [
    {"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
     "cloudSaves": {"enabled": true, "unity": null,
                    "platforms": {"linux-x64": {"root": "{home}/.my-game", "include": ["**"],
                                                "exclude": []}}},
     "news": [{"id": "n3", "title": "Three", "bodyMd": "c", "publishedAt": "2026-01-03T00:00:00.000Z"},
              {"id": "n2", "title": "Two", "bodyMd": "b", "publishedAt": "2026-01-02T00:00:00.000Z"},
              {"id": "n1", "title": "One", "bodyMd": "a", "publishedAt": "2026-01-01T00:00:00.000Z"}]},
    {"id": "00000000-0000-4000-8000-000000000002", "slug": "not-mine", "title": "Not Mine"}],
  "grants": [{"user": "alice", "game": "my-game", "source": "grant"}]
})";

// Replies are compared as whole strings, so the expected text is made with the JSON writer and the
// command error type instead of being spelled out by hand.
std::string error(std::string_view code, std::string_view message) {
    return json::write(ipc::CommandError{std::string(code), std::string(message)});
}

// error_json goes in as raw JSON: a message has to arrive with its own quotes, and the default
// gives a bare null. The slug and state are put between quotes here without escaping, so they must
// be plain text.
std::string state_event(std::string_view slug, std::string_view state,
                        std::string_view error_json = "null") {
    return R"({"type":"play-state","gameSlug":")" + std::string(slug) + R"(","state":")" +
           std::string(state) + R"(","error":)" + std::string(error_json) + "}";
}

// A copy of the stand-in game installed as `slug` in the default library folder.
fs::path install(const PlayApp& pa, const std::string& slug, std::string_view game_id,
                 std::vector<std::string> args) {
    const fs::path dir = pa.games() / slug;
    fs::create_directories(dir);
    fs::copy_file(TOVRIN_TEST_GAME, dir / "game", fs::copy_options::overwrite_existing);
    const auto done = ::play::fixture::install_folder(
        dir,
        {slug, std::string(game_id), "game", std::move(args), "", contracts::GameChannel::stable});
    // The function returns a path, so it can't use ASSERT. A failed install is recorded here and
    // the test goes on with the folder.
    EXPECT_TRUE(done.has_value()) << done.error();
    return dir;
}

// One server process serves the whole suite, while each test builds its own PlayApp with its own
// home and clock. What one test stores on the server for alice is still there for the tests after
// it.
class PlayPluginTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_dir_ = std::make_unique<core::testing::TempDir>();
        put(*server_dir_ / "catalogue.json", catalogue);
        auto started = core::testing::RefServerProcess::start(
            {"--port", "0", "--data", server_dir_->path().string()});
        // A failed start is kept as text, because the tests can't be failed one by one from here.
        // SetUp then finds server_ empty and fails each test with this reason before settings()
        // can dereference it.
        if (!started) {
            start_error_ = started.error();
            return;
        }
        server_ = std::make_unique<core::testing::RefServerProcess>(std::move(*started));
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The server goes first, so its process has ended before the folder that holds its data is
        // removed.
        server_.reset();
        server_dir_.reset();
    }
    void SetUp() override { ASSERT_TRUE(server_) << "the reference server: " << start_error_; }

    // settings.json that points the account at the reference server.
    static std::string settings() {
        // The server is started with port 0 and so gets a free port, which makes its address known
        // only at run time. The issuer is the base address plus /idp, and apiUrl is the base
        // address plus a slash.
        const std::string base = server_->base_url();
        return R"({"schemaVersion":1,"account":{"issuer":")" + base + R"(/idp","apiUrl":")" + base +
               R"(/"}})";
    }

    static inline std::unique_ptr<core::testing::TempDir> server_dir_;
    static inline std::unique_ptr<core::testing::RefServerProcess> server_;
    static inline std::string start_error_;
};

TEST_F(PlayPluginTest, LaunchAnnouncesOnceRunsCountsAndStops) {
    PlayApp pa(settings(), true);
    pa.ready();
    // The game would sleep for two minutes, so it is still running through the checks below and
    // ends because of force_stop, not by itself.
    install(pa, "my-game", my_game_id, {"--sleep-ms", "120000"});
    // The save has to exist before the launch: the sync that comes first then has something to
    // send, which is why the reply's saves read "uploaded" below.
    put(pa.user_home() / ".my-game" / "slot.sav", "level 1");

    const shell::Reply launched = pa.call("launch", R"({"gameSlug":"my-game"})");
    ASSERT_TRUE(launched.ok) << launched.json;
    const auto result = json::read<ipc::LaunchResult>(launched.json);
    ASSERT_TRUE(result.has_value()) << launched.json;
    EXPECT_FALSE(result->offline);
    EXPECT_NE(launched.json.find(R"("saves":{"kind":"uploaded")"), std::string::npos)
        << launched.json;
    EXPECT_EQ(result->savesError, std::nullopt);
    EXPECT_EQ(pa.heard(1), (std::vector<std::string>{state_event("my-game", "launching"),
                                                     state_event("my-game", "running")}));
    ASSERT_EQ(pa.heard(2).size(), 1u);  // the sync before the launch
    EXPECT_EQ(pa.activity->running_games.load(), 1u);

    const shell::Reply running = pa.call("running");
    ASSERT_TRUE(running.ok);
    const auto games = json::read<std::vector<::play::RunningGame>>(running.json);
    ASSERT_TRUE(games.has_value()) << running.json;
    ASSERT_EQ(games->size(), 1u);
    EXPECT_EQ((*games)[0].gameSlug, "my-game");
    EXPECT_EQ((*games)[0].sessionId, result->sessionId);
    EXPECT_GT((*games)[0].pid, 0u);
    // The start time can be compared exactly because it comes from the test clock, which nothing
    // has advanced since the launch.
    EXPECT_EQ((*games)[0].startedAt, auth::clock::format_timestamp_ms(pa.now_ms()));

    // A second launch is refused before anything is announced.
    EXPECT_EQ(pa.call("launch", R"({"gameSlug":"my-game"})"),
              (shell::Reply{false, error("already-running", "This game is already running.")}));
    // Still the two events of the first launch: the refusal added neither a "launching" nor a
    // "failed".
    EXPECT_EQ(pa.heard(1).size(), 2u);

    EXPECT_EQ(pa.call("force_stop", R"({"gameSlug":"my-game","confirm":false})"),
              (shell::Reply{false, error("confirm-required",
                                         "Stopping a game loses anything it hasn't saved; "
                                         "confirm to stop it.")}));
    EXPECT_EQ(pa.call("force_stop", R"({"gameSlug":"my-game","confirm":true})"),
              shell::Reply::null());
    // force_stop answers before the exit has been announced, so the third event has to be waited
    // for. The count of running games is waited for separately, as it needn't change at the same
    // moment as the event.
    ASSERT_TRUE(eventually([&] { return pa.heard(1).size() == 3; })) << pa.heard(1).size();
    EXPECT_EQ(pa.heard(1)[2], state_event("my-game", "exited"));
    ASSERT_TRUE(eventually([&] { return pa.activity->running_games.load() == 0; }));
    EXPECT_EQ(pa.call("running"), (shell::Reply{true, "[]"}));

    // The pushes no launch asks for read "Don't sync" where the command stores it.
    EXPECT_FALSE(::play::cloud_saves_skipped(*pa.started()->service, "my-game"));
    ASSERT_TRUE(pa.call("set_launch_options", R"({"gameSlug":"my-game","options":)"
                                              R"({"extraArgs":"","env":{},"skipCloudSaves":true}})")
                    .ok);
    EXPECT_TRUE(::play::cloud_saves_skipped(*pa.started()->service, "my-game"));
}

TEST_F(PlayPluginTest, LaunchRefusalsComeInOrderAndAnnounceOnlyThePipelinesOwn) {
    PlayApp pa(settings(), true);
    pa.ready();
    install(pa, "my-game", my_game_id, {"--exit", "0"});
    install(pa, "not-mine", other_game_id, {"--exit", "0"});

    // Not installed comes first: the service is not even started.
    const std::string not_installed = error("not-installed", "This game isn't installed.");
    // Used as a path, the last slug would lead back to the installed my-game folder. It must still
    // be refused, so a slug is not simply joined to the library folder and looked up.
    for (const char* slug : {"missing-game", "Not A Slug", "my-game/../my-game"}) {
        EXPECT_EQ(pa.call("launch", R"({"gameSlug":")" + std::string(slug) + R"("})"),
                  (shell::Reply{false, not_installed}))
            << slug;
    }
    EXPECT_EQ(pa.started(), nullptr);

    // Then the service: its start fails while the device id cannot be written.
    fs::create_directories(pa.data() / "device-id" / "blocker");
    // A folder with something in it now stands where the device-id file belongs, so the id can't
    // be written. The game is installed, so this launch gets past the first refusal and fails at
    // the service.
    const shell::Reply no_service = pa.call("launch", R"({"gameSlug":"my-game"})");
    EXPECT_FALSE(no_service.ok);
    EXPECT_TRUE(no_service.json.starts_with(
        R"({"code":"device-id","message":"Couldn't save this computer's id: )"))
        << no_service.json;
    EXPECT_EQ(pa.started(), nullptr);
    // With the blocking folder gone the next launch can start the service, so the attempts below
    // get as far as the pipeline.
    fs::remove_all(pa.data() / "device-id");

    // A failing pipeline: "launching" then "failed" once each, and the game is free again.
    const std::string not_owned = error("not-owned", "This game isn't in your library.");
    // The second attempt shows that the first one let go of the game. If it hadn't, the answer
    // would be "already-running" instead of "not-owned".
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(pa.call("launch", R"({"gameSlug":"not-mine"})"),
                  (shell::Reply{false, not_owned}));
    }
    const std::string failed =
        state_event("not-mine", "failed", R"("This game isn't in your library.")");
    // The list holds just these four events, so the three launches of games not installed and the
    // one without a service announced nothing.
    EXPECT_EQ(pa.heard(1),
              (std::vector<std::string>{state_event("not-mine", "launching"), failed,
                                        state_event("not-mine", "launching"), failed}));
    EXPECT_EQ(pa.call("running"), (shell::Reply{true, "[]"}));
    EXPECT_EQ(pa.activity->running_games.load(), 0u);
}

// A game exits while the disk of the launcher's data is full: the page hears that its play time
// isn't recorded, `playtime` no longer shows it running nor counts on, and the launcher's exit
// records it with its real length once the disk has room again.
TEST_F(PlayPluginTest, PlayTimeAFullDiskRefusedAtTheExitIsRecordedAtTheLaunchersExit) {
    // settings() ends in two braces. Cutting the last one leaves the root object open, and the
    // text added here closes it again after gameOptions. Skipping cloud saves keeps the save sync
    // out of this test, which is about play time.
    const std::string skip_saves = settings().substr(0, settings().size() - 1) +
                                   R"(,"gameOptions":{"my-game":{"skipCloudSaves":true}}})";
    PlayApp pa(skip_saves, true);
    // Only the play folder lies on the small disk of 262,144 bytes, so filling it leaves
    // settings.json and the rest of the data folder writable. It is mounted before ready(), ahead
    // of the play service's first use of the folder.
    core::testing::SmallDisk disk(pa.data() / "play", 256 * 1024);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    pa.ready();
    install(pa, "my-game", my_game_id, {"--sleep-ms", "120000"});
    const shell::Reply launched = pa.call("launch", R"({"gameSlug":"my-game"})");
    ASSERT_TRUE(launched.ok) << launched.json;
    // The clock stands still until the next line, so this equals the start time in the session's
    // record. The 4000 ms added after it are the whole play time.
    const std::int64_t started = pa.now_ms();
    pa.advance_clock(4000);

    // The disk is filled only once the game runs: the launch can still record the session's start,
    // and the write at the game's exit is the one that fails.
    ASSERT_TRUE(disk.fill());
    ASSERT_EQ(pa.call("force_stop", R"({"gameSlug":"my-game","confirm":true})"),
              shell::Reply::null());
    ASSERT_TRUE(eventually([&] { return pa.heard(1).size() == 3; })) << pa.heard(1).size();
    const std::string exited = pa.heard(1)[2];
    // Only the fixed beginning is compared, because the message goes on to describe the disk that
    // holds the data.
    EXPECT_TRUE(exited.starts_with(
        R"({"type":"play-state","gameSlug":"my-game","state":"exited","error":null,)"
        R"("playtimeError":{"code":"io","message":"This game's play time couldn't be recorded )"
        R"(on this computer because the disk that holds )"))
        << exited;

    // Empty on the first pass, so value_or compares the total with itself and sets the mark. The
    // second pass, 60,000 ms later, compares with that mark and fails if the ended game is still
    // being counted.
    std::optional<std::uint64_t> total;
    for (const std::int64_t later : {0, 60'000}) {
        pa.advance_clock(later);
        const shell::Reply answer = pa.call("playtime", R"({"gameSlug":"my-game"})");
        const auto summary = json::read<::play::PlaytimeSummary>(answer.json);
        ASSERT_TRUE(summary.has_value()) << answer.json;
        EXPECT_EQ(summary->runningSince, std::nullopt);
        EXPECT_EQ(total.value_or(summary->totalSeconds), summary->totalSeconds);
        total = summary->totalSeconds;
    }

    // Room has to come back before the shutdown, since the exit is what writes the session that
    // was refused earlier.
    disk.free();
    pa.app->shutdown();
    const auto file = ::play::sessions::load(pa.data() / "play" / "sessions.json");
    EXPECT_TRUE(file.running.empty());
    ASSERT_EQ(file.sessions.size(), 1u);
    EXPECT_EQ(file.sessions[0].startedMs, started);
    // By now the clock reads started + 64,000 (4000, then 0 and 60,000 in the loop). An end of
    // started + 4000 shows that the time of the game's exit was kept, not the time of the write.
    EXPECT_EQ(file.sessions[0].endedMs, started + 4000);
}

TEST_F(PlayPluginTest, NewsIsKeptForOfflineUseAndMarkedRead) {
    PlayApp pa(settings(), true);
    pa.ready();
    // Taken before the fetch, but the clock doesn't move until advance_clock further down, so it
    // is also the time the news is fetched.
    const std::string fetched_at = auth::clock::format_timestamp_ms(pa.now_ms());

    // Ids may be marked before any news was fetched: they are kept, nothing is known yet.
    EXPECT_EQ(pa.call("mark_news_read", R"({"gameSlug":"my-game","ids":["n2"]})"),
              (shell::Reply{true, "0"}));

    const shell::Reply live = pa.call("news", R"({"gameSlug":"my-game"})");
    ASSERT_TRUE(live.ok) << live.json;
    auto list = json::read<ipc::NewsList>(live.json);
    ASSERT_TRUE(list.has_value()) << live.json;
    ASSERT_EQ(list->items.size(), 3u);
    EXPECT_EQ(list->items[0].id, "n3");
    EXPECT_EQ(list->items[1].read, true);
    // Three items less n2, which was marked before the fetch, leave 2 unread: the early mark was
    // applied to the fetched list.
    EXPECT_EQ(list->unread, 2u);
    EXPECT_FALSE(list->offline);
    EXPECT_EQ(list->cachedAt, std::nullopt);

    // Null ids mark everything read. The reply is the number still unread, so it falls from 2 to
    // 0.
    EXPECT_EQ(pa.call("mark_news_read", R"({"gameSlug":"my-game","ids":null})"),
              (shell::Reply{true, "0"}));

    // Offline: the kept copy, with the time it was fetched.
    pa.advance_clock(60'000);
    // go_offline() needs an account service that has started, which the news command above has
    // seen to. The clock was moved first so that cachedAt can't match the present time by chance.
    ASSERT_TRUE(pa.account_started());
    ASSERT_TRUE(pa.go_offline());
    const shell::Reply kept = pa.call("news", R"({"gameSlug":"my-game"})");
    list = json::read<ipc::NewsList>(kept.json);
    ASSERT_TRUE(list.has_value()) << kept.json;
    EXPECT_EQ(list->items.size(), 3u);
    EXPECT_EQ(list->unread, 0u);
    EXPECT_TRUE(list->offline);
    EXPECT_EQ(list->cachedAt, fetched_at);

    // This slug is well formed but its news was not fetched while online, so the answer is
    // "not-cached". The two slugs after it are malformed and get "not-found" instead, even though
    // the last call also leaves out ids.
    EXPECT_EQ(pa.call("news", R"({"gameSlug":"not-mine"})"),
              (shell::Reply{false, error("not-cached",
                                         "The news can't be loaded offline because it was never "
                                         "fetched.")}));
    const std::string no_game = error("not-found", "There is no such game.");
    EXPECT_EQ(pa.call("news", R"({"gameSlug":"My Game"})"), (shell::Reply{false, no_game}));
    EXPECT_EQ(pa.call("mark_news_read", R"({"gameSlug":"my game"})"),
              (shell::Reply{false, no_game}));
}

// The commands that need no server, with offline mode on.
TEST(PlayPlugin, SimpleCommandsAnswerByTheirRecords) {
    PlayApp pa(R"({"schemaVersion":1,"account":{"offlineMode":true}})");
    pa.ready();
    const std::string defaults = R"({"extraArgs":"","env":{},"skipCloudSaves":false})";
    const std::string no_game = error("not-found", "There is no such game.");
    // The cases run in order against one application, and none changes what a later one expects. A
    // missing argument is answered with a bare JSON string, while a command's own refusal is an
    // object with a code and a message. Reading launch options accepts any slug text, but storing
    // them refuses a malformed one.
    const struct {
        const char* command;
        const char* args;
        shell::Reply reply;
    } cases[] = {
        {"ping", "{}", {true, R"({"area":"play","version":"0.1.0"})"}},
        {"get_launch_options", R"({"gameSlug":"Any Text"})", {true, defaults}},
        {"set_launch_options", R"({"gameSlug":"My Game","options":{}})", {false, no_game}},
        {"set_launch_options",
         R"({"gameSlug":"my-game","options":{"extraArgs":"'open"}})",
         {false, error("invalid-options", "The extra arguments have an unclosed quote.")}},
        {"set_launch_options",
         R"({"gameSlug":"my-game"})",
         {false, R"("command set_launch_options missing required key options")"}},
        {"playtime",
         R"({"gameSlug":"Not A Slug"})",
         {true, R"({"totalSeconds":0,"lastPlayedAt":null,"unsyncedSeconds":0,)"
                R"("unsyncedSessions":0,"runningSince":null,"recent":[]})"}},
        {"save_backups", R"({"gameSlug":"my-game"})", {true, "[]"}},
        {"save_backups", R"({"gameSlug":"my game"})", {false, no_game}},
        {"saves_status", R"({"gameSlug":"My-Game"})", {false, no_game}},
        {"force_stop",
         R"({"gameSlug":"my-game"})",
         {false, R"("command force_stop missing required key confirm")"}},
        {"force_stop",
         R"({"gameSlug":"my-game","confirm":true})",
         {false, error("not-running", "This game isn't running.")}},
        {"resolve_conflict",
         R"({"gameSlug":"my-game","resolution":{"keep_both":null}})",
         {false, error("offline",
                       "Resolving a save conflict needs a connection to the Tovrin "
                       "Launcher server.")}},
        {"restore_backup",
         R"({"gameSlug":"my-game","backupId":"x.zip"})",
         {false, error("saves-disabled", "Cloud saves are off for this game.")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pa.call(c.command, c.args), c.reply) << c.command << " " << c.args;
    }
    // Only the beginning is checked here, because the rest of the message is the argument parser's
    // own account of the bad value.
    const shell::Reply unknown_choice =
        pa.call("resolve_conflict", R"({"gameSlug":"my-game","resolution":"keep_mine"})");
    EXPECT_FALSE(unknown_choice.ok);
    EXPECT_TRUE(unknown_choice.json.starts_with(
        R"("invalid args `resolution` for command `resolve_conflict`: )"))
        << unknown_choice.json;
    const shell::Reply status = pa.call("saves_status", R"({"gameSlug":"my-game"})");
    EXPECT_TRUE(status.json.starts_with(
        R"({"enabled":false,"root":null,"slot":"default","baseRevisionId":null,)"))
        << status.json;
    // Handler 3 listens for settings:changed. The set_launch_options calls above were all refused,
    // so none of them may have announced a change.
    EXPECT_TRUE(pa.heard(3).empty());  // nothing saved so far
}

TEST(PlayPlugin, LaunchOptionsAreKeptInMemoryAndSavedOnce) {
    PlayApp pa;
    pa.ready();
    const std::string options = R"({"extraArgs":"-w 'a b'","env":{"B":"2","A":"1"}})";
    // What is stored differs from what was sent: env is sorted by key, so A comes before B, and
    // the absent skipCloudSaves is filled in as false. Reply, file and later reads must all show
    // this form.
    const std::string stored = R"({"extraArgs":"-w 'a b'","env":{"A":"1","B":"2"},)"
                               R"("skipCloudSaves":false})";
    EXPECT_EQ(pa.call("set_launch_options", R"({"gameSlug":"my-game","options":)" + options + "}"),
              (shell::Reply{true, stored}));
    EXPECT_EQ(pa.heard(3), std::vector<std::string>{R"({"type":"settings-changed"})"});
    EXPECT_EQ(pa.call("get_launch_options", R"({"gameSlug":"my-game"})"),
              (shell::Reply{true, stored}));
    const auto file = json::parse(core::testing::read_file(pa.data() / "settings.json"));
    ASSERT_TRUE(file.has_value());
    // Both sides are parsed before the comparison, so the file's spacing doesn't matter.
    // gameOptions must hold my-game and nothing else.
    EXPECT_EQ(*file->find("gameOptions"), json::parse(R"({"my-game":)" + stored + "}"));
    EXPECT_EQ(pa.started(), nullptr);  // launch options never start the play service

    // A settings file that cannot be written: "io", nothing announced, memory unchanged.
    fs::remove(pa.data() / "settings.json");
    // A folder that isn't empty takes the file's place, so neither opening it for writing nor
    // renaming a new file over it can succeed.
    fs::create_directories(pa.data() / "settings.json" / "blocker");
    const shell::Reply refused =
        pa.call("set_launch_options", R"({"gameSlug":"my-game","options":{}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.json.starts_with(R"({"code":"io","message":"settings file: )"))
        << refused.json;
    EXPECT_EQ(pa.heard(3).size(), 1u);
    // The refused call sent empty options, which would read back as the defaults. Getting the
    // earlier text shows that memory changes only when the save succeeds.
    EXPECT_EQ(pa.call("get_launch_options", R"({"gameSlug":"my-game"})"),
              (shell::Reply{true, stored}));
}

// A server that takes every connection and request and never answers them (until the test
// ends): whatever waits on it waits until it is told to stop.
struct SilentServer {
    // Declared before the server so that it is destroyed after it: the handler reads this flag for
    // as long as a request is held.
    std::atomic<bool> released{false};
    core::testing::HttpsServer server{
        [this](const core::testing::Request&, core::testing::Response& response) {
            while (!released) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Reached only after the release, so a client gets this status when the test is ending
            // and not while it is being observed.
            response.status = 503;
        }};
    // The flag is set before the members are destroyed. Otherwise the handlers would still be
    // looping while the server is taken down.
    ~SilentServer() { released = true; }

    // Matches a part of the path, and also finds requests that are still being held without an
    // answer, which is what the exit test waits for.
    bool asked(std::string_view part) const {
        for (const auto& request : server.requests()) {
            if (request.path.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// A game an earlier run left running has ended; its after-exit work (the save upload, the
// play-time report) meets a server that never answers. At exit both are cut short: the exit
// does not wait for them, the session stays unreported and the save stays a waiting upload,
// for the recovery of the next start.
TEST(PlayPlugin, ExitCutsShortTheRecoveredAfterExitWork) {
    core::testing::trust_test_ca();
    // Skipping cloud saves leaves the play-time report as the request that hangs. With cloud saves
    // on, the upload is the one caught at the server, so each row stops the exit in a different
    // step.
    const struct {
        const char* what;
        bool skip_cloud_saves;
        const char* request;  // what is in flight at exit
    } cases[] = {
        {"play-time report", true, "/playtime"},
        {"save upload", false, "/saves"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the application, so it outlives it: the server is still withholding its
        // answers during the whole shutdown.
        SilentServer silent;
        const std::string base = silent.server.base_url();
        PlayApp pa(R"({"schemaVersion":1,"account":{"issuer":")" + base + R"(/idp","apiUrl":")" +
                       base + R"(/"}})",
                   true);
        ::play::SessionStore store(pa.data() / "play" / "sessions.json");
        // The session has to be in the file before ready(), whose hook looks for recorded running
        // games and starts the recovery for them.
        ASSERT_TRUE(::play::sessions::start(
            store, ::play::RunningSession{"5d0c8ad1-58ab-4d51-9d6a-7e9b1b3f8f01",
                                          "my-game",
                                          std::string(my_game_id),
                                          "device-1",
                                          4'194'000,
                                          1,
                                          1'767'225'000'000,
                                          1'767'225'060'000,
                                          c.skip_cloud_saves,
                                          {}}));
        // The sync rules are put on disk because the server won't answer any question about them.
        // Their root is {home}/.my-game, so the slot1.sav written next falls under them and is
        // there to upload.
        put(pa.data() / "play" / "saves" / "my-game.json",
            R"({"slot":"default","rules":{"enabled":true,"unity":null,"platforms":{"linux-x64":)"
            R"({"root":"{home}/.my-game","include":["**"],"exclude":[]}}},"platform":"linux-x64"})");
        put(pa.user_home() / ".my-game" / "slot1.sav", "progress");
        pa.ready();
        // The shutdown must begin while the request is in flight. Started earlier, it could end
        // before there was anything to cut short, and the test would pass without showing
        // anything.
        ASSERT_TRUE(eventually([&] { return silent.asked(c.request); })) << c.request;

        const auto begun = std::chrono::steady_clock::now();
        // The shutdown runs on a thread of its own so that this one can put a limit on it.
        auto ended = std::async(std::launch::async, [&] { pa.app->shutdown(); });
        // Generous for a loaded two-core machine; the goal is far below it.
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the exit waited for the server";
        std::printf("exit during the %s took %lld ms\n", c.what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - begun)
                                               .count()));
        EXPECT_TRUE(::play::sessions::running(store).empty());
        // The recovery has ended the session, so it is no longer running, but it stays unsynced
        // because its report was not answered. This holds in both cases.
        EXPECT_EQ(::play::sessions::unsynced(store).size(), 1u);
        // The mark is looked for only where an upload was attempted. The queuedAt key in the
        // game's record is what keeps the save waiting for a later start.
        if (!c.skip_cloud_saves) {
            const auto state =
                core::testing::read_file(pa.data() / "play" / "saves" / "my-game.json");
            EXPECT_NE(state.find(R"("queuedAt")"), std::string::npos) << state;
        }
    }
}

}  // namespace
}  // namespace commands::play

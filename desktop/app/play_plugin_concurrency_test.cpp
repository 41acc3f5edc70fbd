// The play cell: one service and one recovery however many commands come first, a failed start
// retried by the next command, and the ready and exit hooks. Offline mode throughout, so no
// server is needed; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "play/sessions.h"
#include "play_plugin_fixture.h"

namespace commands::play {
namespace {

using testing::eventually;
using testing::PlayApp;
namespace fs = std::filesystem;

constexpr std::string_view offline_settings =
    R"({"schemaVersion":1,"account":{"offlineMode":true}})";

TEST(ConcurrencyPlayCell, FirstCommandsTogetherBuildOneServiceAndOneRecovery) {
    PlayApp pa(offline_settings);
    pa.ready();
    EXPECT_EQ(pa.started(), nullptr);  // nothing recorded: ready starts nothing

    std::vector<std::future<shell::Reply>> answers;
    for (int i = 0; i < 4; ++i) {
        answers.push_back(std::async(std::launch::async, [&pa] { return pa.call("running"); }));
    }
    for (auto& answer : answers) {
        EXPECT_EQ(answer.get(), (shell::Reply{true, "[]"}));
    }
    const auto service = pa.started();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(eventually([&] { return pa.recovery_passes->load() >= 1; }));
    EXPECT_EQ(pa.call("running"), (shell::Reply{true, "[]"}));
    EXPECT_EQ(pa.started(), service);
    EXPECT_EQ(pa.recovery_passes->load(), 1);
}

TEST(ConcurrencyPlayCell, FailedStartIsRetriedByTheNextCommand) {
    PlayApp pa(offline_settings);
    pa.ready();
    fs::create_directories(pa.data() / "device-id" / "blocker");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const shell::Reply refused = pa.call("running");
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.json.starts_with(
            R"({"code":"device-id","message":"Couldn't save this computer's id: )"))
            << refused.json;
    }
    EXPECT_EQ(pa.started(), nullptr);
    EXPECT_FALSE(pa.account_started());

    fs::remove_all(pa.data() / "device-id");
    EXPECT_EQ(pa.call("playtime", R"({"gameSlug":"my-game"})").ok, true);
    ASSERT_NE(pa.started(), nullptr);
    ASSERT_TRUE(eventually([&] { return pa.recovery_passes->load() == 1; }));
}

TEST(ConcurrencyPlayCell, ReadyStartsTheServiceOnlyForRecordedRunningGames) {
    PlayApp pa(offline_settings);
    // A game an earlier run left running; its process is long gone.
    ::play::SessionStore store(pa.data() / "play" / "sessions.json");
    ASSERT_TRUE(::play::sessions::start(
        store, ::play::RunningSession{"5d0c8ad1-58ab-4d51-9d6a-7e9b1b3f8f01",
                                      "my-game",
                                      "00000000-0000-4000-8000-000000000001",
                                      "device-1",
                                      4'194'000,
                                      1,
                                      1'767'225'000'000,
                                      1'767'225'000'000,
                                      true,
                                      {}}));
    pa.ready();
    ASSERT_TRUE(eventually([&] { return pa.recovery_passes->load() == 1; }));
    ASSERT_NE(pa.started(), nullptr);
    // The recovery ended the session; the first command finds the same service.
    EXPECT_TRUE(::play::sessions::running(store).empty());
    const auto service = pa.started();
    EXPECT_EQ(pa.call("running"), (shell::Reply{true, "[]"}));
    EXPECT_EQ(pa.started(), service);
    EXPECT_EQ(pa.recovery_passes->load(), 1);
}

TEST(ConcurrencyPlayCell, QuittingBeforeAnyPlayCommandTouchesNoPlayFile) {
    {
        PlayApp pa(offline_settings);
        pa.ready();
        EXPECT_EQ(pa.call("get_launch_options", R"({"gameSlug":"my-game"})").ok, true);
        pa.app->shutdown();
        EXPECT_EQ(pa.started(), nullptr);
        EXPECT_FALSE(fs::exists(pa.data() / "play"));
    }
}

}  // namespace
}  // namespace commands::play

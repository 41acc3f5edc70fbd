// Launches that meet: a second launch of a game whose first launch is still checking is
// refused without an event; the first goes on.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "play/launch.h"
#include "play_testing/install_fixture.h"
#include "play_testing/support.h"
#include "testing/temp_dir.h"

namespace play {
namespace {

using core::testing::TempDir;

TEST(ConcurrencyLaunch, SecondLaunchWhileTheFirstChecksIsRefused) {
    TempDir dir;
    const auto game = dir / "library" / "my-game";
    std::filesystem::create_directories(game);
    std::filesystem::copy_file(testing::test_game, game / "game");
    // The game is told to sleep for 60000 ms, so it is still running when `force_stop` ends it
    // further down and doesn't exit by itself halfway through the test.
    ASSERT_TRUE(fixture::install_folder(game, {"my-game",
                                               "00000000-0000-4000-8000-000000000001",
                                               "game",
                                               {"--sleep-ms", "60000"},
                                               "",
                                               contracts::GameChannel::stable}));

    auto access = std::make_shared<testing::ScriptedAccess>();
    std::latch checking(1);
    std::latch release(1);
    // The first launch stops in this hook: it reports that it got here, then waits for the test to
    // let it go on.
    access->before_library = [&] {
        checking.count_down();
        release.wait();
    };
    auto events = std::make_shared<testing::RecordingEvents>();
    auto service =
        PlayService::create(dir / "data", access, events, auth::clock::system_clock(),
                            testing::default_settings(dir / "data"),
                            PlayServiceConfig{"pc", std::nullopt, std::chrono::milliseconds(10)});
    const settings::LaunchOptions options{"", {}, true};
    auto first =
        std::async(std::launch::async, [&] { return launch(service, "my-game", game, options); });
    checking.wait();
    // This call runs on the same thread that opens `release` later, so the refusal has to come
    // before the library is asked. A second launch that reached the hook would wait on a latch
    // nobody is left to open.
    const auto second = launch(service, "my-game", game, options);
    EXPECT_EQ(second.error(),
              (core::CoreError{"already-running", "This game is already running."}));
    // The first launch is still held in the hook, so the list can't grow during this check.
    EXPECT_EQ(events->names(), std::vector<std::string>{"play:state"});  // the first's launching
    release.count_down();
    const auto launched = first.get();
    ASSERT_TRUE(launched.has_value()) << launched.error().message();
    EXPECT_TRUE(launched->offline);
    ASSERT_TRUE(force_stop(*service, "my-game", true).has_value());
    // `after_exit` takes the game out of the map before it emits the exit events, so an empty map
    // alone would be too early. `wait_idle` also waits for the watcher's work, and only then is
    // the list below complete.
    ASSERT_TRUE(
        service->wait_idle("my-game", std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    shutdown(*service);
    EXPECT_EQ(events->names(),
              (std::vector<std::string>{"play:state", "play:state", "play:state", "play:session"}));
}

}  // namespace
}  // namespace play

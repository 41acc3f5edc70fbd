// The update plugin's threads: two first commands at once build one manager, and the periodic
// check runs its first pass at ready, waits the interval after each pass and reads
// checkForUpdates on every pass. The update service is an address where nothing listens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/launcher.h"
#include "app/update_plugin.h"
#include "files/fsutil.h"
#include "json/reader.h"
#include "testing/temp_dir.h"
#include "update_plugin_fixture.h"

namespace tovrin_launcher_lib {
namespace {

using commands::update::Options;

// Nothing listens on port 1 of the loopback: every check fails at once as "network".
struct NowhereService {
    NowhereService() { ::setenv("TOVRIN_LAUNCHER_API", "http://127.0.0.1:1/api/v1", 1); }
    ~NowhereService() { ::unsetenv("TOVRIN_LAUNCHER_API"); }
};

TEST(ConcurrencyUpdatePlugin, TwoFirstCommandsBuildOneManagerAndClearTheUpdatesFolderOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    int builds = 0;
    Options options;
    options.sleep = [](std::chrono::seconds, std::stop_token) {};
    options.detect = [&] {
        std::unique_lock lock(mutex);
        ++builds;
        // Holds the first build open so that the second command arrives while it runs.
        changed.wait_for(lock, std::chrono::milliseconds(200), [] { return false; });
        return ::update::install::InstallMethod(
            ::update::install::Unsupported{"not started from an AppImage"});
    };
    NowhereService service;
    UpdateLauncher l(std::move(options));
    std::filesystem::create_directories(l.home.app_dir() / "updates");
    ASSERT_TRUE(fsutil::write_atomic(l.home.app_dir() / "updates" / "left-over.part", "x"));
    // Setup only: the ready hook would build the manager itself.
    ASSERT_TRUE(setup(*l.app).has_value());

    auto first = std::async(std::launch::async, [&] { return l.call("check_update"); });
    auto second = std::async(std::launch::async, [&] { return l.call("check_update"); });
    const shell::Reply a = first.get();
    const shell::Reply b = second.get();
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(std::filesystem::exists(l.home.app_dir() / "updates" / "left-over.part"));
    // Both used the one manager and got its answer: the service is unreachable.
    EXPECT_TRUE(a.json.find(R"("code":"network")") != std::string::npos) << a.json;
    EXPECT_TRUE(b.json.find(R"("code":"network")") != std::string::npos) << b.json;
    EXPECT_TRUE(l.call("update_status").ok);
    EXPECT_EQ(builds, 1);
}

TEST(ConcurrencyUpdatePlugin, TheCheckLoopReadsTheSettingOnEveryPassAndWaitsSixHours) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::vector<std::chrono::seconds> waits;
        int passes = 0;  // further passes the loop may start
        int checks = 0;
    };
    auto gate = std::make_shared<Gate>();
    Options options;
    options.sleep = [gate](std::chrono::seconds duration, std::stop_token stop) {
        std::unique_lock lock(gate->mutex);
        gate->waits.push_back(duration);
        gate->changed.notify_all();
        if (gate->changed.wait(lock, stop, [&] { return gate->passes > 0; })) {
            --gate->passes;
        }
    };
    NowhereService service;
    UpdateLauncher l(std::move(options), R"({"schemaVersion":1,"checkForUpdates":true})");
    l.app->listen("update:state", [gate](std::string_view payload) {
        if (payload.find(R"("state":"checking")") != std::string_view::npos) {
            std::lock_guard lock(gate->mutex);
            ++gate->checks;
        }
    });
    const auto waits_reach = [&](std::size_t n) {
        std::unique_lock lock(gate->mutex);
        return gate->changed.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return gate->waits.size() >= n; });
    };
    const auto next_pass = [&] {
        std::lock_guard lock(gate->mutex);
        ++gate->passes;
        gate->changed.notify_all();
    };
    const auto checks = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->checks;
    };

    ASSERT_TRUE(l.app->ready());
    ASSERT_TRUE(waits_reach(1));  // the first pass checked at once, then went to sleep
    EXPECT_EQ(checks(), 1);

    ASSERT_TRUE(l.call("set_update_settings",
                       R"({"settings":{"checkForUpdates":false,"channel":"stable"}})")
                    .ok);
    EXPECT_EQ(checks(), 1);  // turning it off (or on) acts at the next wake-up, not at once
    next_pass();
    ASSERT_TRUE(waits_reach(2));
    EXPECT_EQ(checks(), 1);

    ASSERT_TRUE(
        l.call("set_update_settings", R"({"settings":{"checkForUpdates":true,"channel":"stable"}})")
            .ok);
    EXPECT_EQ(checks(), 1);
    next_pass();
    ASSERT_TRUE(waits_reach(3));
    EXPECT_EQ(checks(), 2);

    {
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->waits, std::vector<std::chrono::seconds>(3, std::chrono::seconds(21600)));
    }
    // The exit ends the loop in its wait; nothing is left running into the closed application.
    l.app->shutdown();
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->waits.size(), 3u);
}

}  // namespace
}  // namespace tovrin_launcher_lib

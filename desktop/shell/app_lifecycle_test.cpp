// The application's lifecycle: setup, ready and exit hooks in registration order, and the
// failures of a plugin's or the application's setup.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/fake_host.h"

namespace shell {
namespace {

TEST(Lifecycle, SetupThenReadyHooksThenExitHooksInRegistrationOrder) {
    FakeHost host;
    std::mutex mutex;
    std::vector<std::string> seen;
    // Setups run on the test's thread and hooks on the command thread, so the shared list needs
    // the lock.
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    };
    auto plugin = [&](std::string name) {
        // The null handler means this plugin serves no commands; only its setup and hook matter
        // here.
        return Plugin{name, nullptr,
                      [&, name](App&) -> std::expected<void, std::string> {
                          record("setup " + name);
                          return {};
                      },
                      [&, name](App&, RunEvent event) {
                          record((event == RunEvent::ready ? "ready " : "exit ") + name);
                      }};
    };
    auto app = AppBuilder()
                   .plugin(plugin("a"))
                   .plugin(plugin("b"))
                   .setup([&](App&) -> std::expected<void, std::string> {
                       record("app setup");
                       return {};
                   })
                   .build(AppContext{}, host);
    ASSERT_TRUE(app.has_value());
    // "app setup" is recorded during this call. The ready hooks are only queued by it and may be
    // recorded later.
    ASSERT_TRUE((*app)->ready());
    (*app)->shutdown();
    (*app)->shutdown();
    // By now `shutdown` has stopped the command thread, so `seen` can be read without the lock.
    // The repeated `shutdown` returns at its flag, which is why each exit hook appears once.
    EXPECT_EQ(seen, (std::vector<std::string>{"setup a", "setup b", "app setup", "ready a",
                                              "ready b", "exit a", "exit b"}));
}

TEST(Lifecycle, FailuresNameTheirPlace) {
    FakeHost host;
    // A plugin's setup runs inside `build`, so its failure leaves no app at all.
    auto failing_plugin = AppBuilder()
                              .plugin(Plugin{"p", nullptr,
                                             [](App&) -> std::expected<void, std::string> {
                                                 return std::unexpected("no cell");
                                             },
                                             nullptr})
                              .build(AppContext{}, host);
    ASSERT_FALSE(failing_plugin.has_value());
    EXPECT_EQ(failing_plugin.error(), "plugin p failed to start: no cell");

    // The application's own setup waits for `ready`. Hence `build` succeeds here, and the error
    // appears one step later with a different prefix.
    auto app = AppBuilder()
                   .setup([](App&) -> std::expected<void, std::string> {
                       return std::unexpected("no folder for the launcher's data");
                   })
                   .build(AppContext{}, host);
    ASSERT_TRUE(app.has_value());
    auto ready = (*app)->ready();
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "Failed to setup app: no folder for the launcher's data");
}

}  // namespace
}  // namespace shell

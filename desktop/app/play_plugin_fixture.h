// For the play plugin's tests: the application over a FakeHost with the play plugin and, in
// front of it, the cells it meets (the account cell with a test clock and token store, the
// self-update's activity record, a play cell with the same clock), the user's folders in a
// temporary folder, and what the page would hear. The members compile once, in
// tovrin_app_testing (the cells and the account service in a file of their own): the account
// service and the play and downloads cells stay out of the test files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/fake_host.h"
#include "shell/test_call.h"
#include "testing/eventually.h"
#include "update/activity.h"

namespace offline {
struct AccountOptions;
}  // namespace offline

namespace offline::testing {
struct AccountKit;
}  // namespace offline::testing

namespace shell {
struct Plugin;
}  // namespace shell

namespace tovrin_launcher_lib {
class DataHome;
}  // namespace tovrin_launcher_lib

namespace commands::play {
struct PlayRuntime;
}  // namespace commands::play

namespace commands::play::testing {

namespace fs = std::filesystem;

using core::testing::eventually;

// Writes `text` to `file`, making its folders first.
void put(const fs::path& file, std::string_view text);

struct PlayApp {
    std::unique_ptr<tovrin_launcher_lib::DataHome> home;  // HOME in a temporary folder
    std::unique_ptr<offline::testing::AccountKit> kit;
    std::shared_ptr<::update::Activity> activity = std::make_shared<::update::Activity>();
    std::shared_ptr<std::atomic<int>> recovery_passes = std::make_shared<std::atomic<int>>(0);
    shell::FakeHost host;
    std::unique_ptr<shell::App> app;

    // `settings_json` is written as settings.json before the application starts; `signed_in`
    // stores the reference server's alice in the token store.
    explicit PlayApp(std::string_view settings_json = R"({"schemaVersion":1})",
                     bool signed_in = false);
    ~PlayApp();
    PlayApp(const PlayApp&) = delete;
    PlayApp& operator=(const PlayApp&) = delete;

    fs::path data() const;
    fs::path games() const { return user_home() / "Tovrin Games"; }
    fs::path user_home() const { return data().parent_path(); }

    // Setup, then the ready hooks; returns once they have run.
    void ready();
    // Waits for every job queued on the command thread so far (the hooks among them).
    void settle();
    void listen(std::string_view event, std::uint32_t handler);
    // The payloads that reached `handler`, in order.
    std::vector<std::string> heard(std::uint32_t handler) const;
    shell::Reply call(std::string_view command, std::string_view args = "{}");
    std::shared_ptr<PlayRuntime> started() const;

    // The test clock the account and play cells share.
    std::int64_t now_ms() const;
    void advance_clock(std::int64_t ms);
    // Whether the account service has been started.
    bool account_started() const;
    // Turns offline mode on in the started account service.
    ::testing::AssertionResult go_offline();

  private:
    // The cells in front of the play plugin, over `account`'s clock and token store.
    shell::Plugin cells(const offline::AccountOptions& account);
};

}  // namespace commands::play::testing

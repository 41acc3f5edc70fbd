// For the play plugin's tests: the application over a FakeHost with the play plugin and, in
// front of it, the cells it meets (the account cell with a test clock and token store, the
// self-update's activity record, a play cell with the same clock), the user's folders in a
// temporary folder, and what the page would hear.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_fixture.h"
#include "app/account_cell.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/downloads.h"
#include "app/launcher.h"
#include "app/play_cell.h"
#include "launcher_fixture.h"
#include "shell/fake_host.h"
#include "shell/test_call.h"
#include "testing/temp_dir.h"
#include "update/activity.h"

namespace commands::play::testing {

namespace fs = std::filesystem;

// Polls `done` every few milliseconds for at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    core::testing::write_file(file, text);
}

struct PlayApp {
    tovrin_launcher_lib::DataHome home;
    offline::testing::AccountKit kit;
    std::shared_ptr<::update::Activity> activity = std::make_shared<::update::Activity>();
    std::shared_ptr<std::atomic<int>> recovery_passes = std::make_shared<std::atomic<int>>(0);
    shell::FakeHost host;
    std::unique_ptr<shell::App> app;

    // `settings_json` is written as settings.json before the application starts; `signed_in`
    // stores the reference server's alice in the token store.
    explicit PlayApp(std::string_view settings_json = R"({"schemaVersion":1})",
                     bool signed_in = false) {
        put(data() / "settings.json", settings_json);
        auto options = kit.options(data());
        if (signed_in) {
            EXPECT_TRUE(kit.store->save(offline::testing::alice_session()));
        }
        shell::Plugin cells{"test-cells", [](shell::Invocation&) { return false; },
                            [this, options](shell::App& a) -> std::expected<void, std::string> {
                                a.manage(std::make_shared<account::AccountCell>(options));
                                a.manage(activity);
                                a.manage(std::make_shared<PlayCell>(PlayOptions{
                                    kit.clock, [passes = recovery_passes] { ++*passes; }}));
                                return {};
                            },
                            nullptr};
        shell::AppBuilder builder;
        // The downloads plugin keeps the library folders' store that launches look games up in.
        builder.plugin(std::move(cells))
            .plugin(commands::downloads::init())
            .plugin(commands::play::init())
            .setup(tovrin_launcher_lib::setup);
        auto built = builder.build(tovrin_launcher_lib::build_app_context({}), host);
        EXPECT_TRUE(built.has_value());
        app = std::move(*built);
    }
    ~PlayApp() {
        if (app) {
            app->shutdown();
        }
    }

    fs::path data() const { return home.app_dir(); }
    fs::path games() const { return home.app_dir().parent_path() / "Tovrin Games"; }
    fs::path user_home() const { return home.app_dir().parent_path(); }

    // Setup, then the ready hooks; returns once they have run.
    void ready() {
        ASSERT_TRUE(app->ready());
        settle();
        listen("play:state", 1);
        listen("play:saves", 2);
        listen("settings:changed", 3);
    }
    // Waits for every job queued on the command thread so far (the hooks among them).
    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        app->post_serial([done] { done->set_value(); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    void listen(std::string_view event, std::uint32_t handler) {
        ASSERT_TRUE(shell::call(*app, "plugin:event|listen",
                                "{\"event\":\"" + std::string(event) +
                                    "\",\"handler\":" + std::to_string(handler) + "}")
                        .ok);
    }
    // The payloads that reached `handler`, in order.
    std::vector<std::string> heard(std::uint32_t handler) const {
        std::vector<std::string> out;
        for (const auto& call : host.page_calls()) {
            if (call.callback != handler) {
                continue;
            }
            const auto at = call.argument.find(R"("payload":)");
            out.push_back(call.argument.substr(at + 10, call.argument.size() - at - 11));
        }
        return out;
    }
    shell::Reply call(std::string_view command, std::string_view args = "{}") {
        return shell::call(*app, "plugin:play|" + std::string(command), args);
    }
    std::shared_ptr<PlayRuntime> started() const { return app->state<PlayCell>()->started(); }
};

}  // namespace commands::play::testing

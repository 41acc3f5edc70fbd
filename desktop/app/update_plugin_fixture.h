// For the update plugin's tests: the launcher with only the update plugin, over a fake host,
// its data folder in a temporary folder holding the given settings.json.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/context.h"
#include "app/launcher.h"
#include "app/update_plugin.h"
#include "files/fsutil.h"
#include "launcher_fixture.h"
#include "update/activity.h"

namespace tovrin_launcher_lib {

inline constexpr std::string_view no_update_checks =
    R"({"schemaVersion":1,"checkForUpdates":false})";

struct UpdateLauncher {
    DataHome home;
    shell::FakeHost host;
    std::unique_ptr<shell::App> app;

    explicit UpdateLauncher(commands::update::Options options,
                            std::string_view settings = no_update_checks) {
        std::filesystem::create_directories(home.app_dir());
        EXPECT_TRUE(fsutil::write_atomic(home.app_dir() / "settings.json", settings));
        shell::AppBuilder builder;
        builder.plugin(commands::update::init(std::move(options))).setup(setup);
        app = std::move(*builder.build(build_app_context({}), host));
    }
    ~UpdateLauncher() { app.reset(); }

    void ready() { ASSERT_TRUE(app->ready()); }
    shell::Reply call(std::string_view command, std::string_view args = "{}") {
        return shell::call(*app, "plugin:update|" + std::string(command), args);
    }
    ::update::Activity& activity() { return *app->state<::update::Activity>(); }
};

}  // namespace tovrin_launcher_lib

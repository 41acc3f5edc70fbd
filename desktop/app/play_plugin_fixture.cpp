// The play plugin fixture's members, compiled once for the play plugin's tests.
#include "play_plugin_fixture.h"

#include <future>

#include "account_fixture.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/launcher.h"
#include "launcher_fixture.h"
#include "testing/temp_dir.h"

namespace commands::play::testing {

void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    core::testing::write_file(file, text);
}

// HOME moves to a temporary folder first because data() is taken from it, and settings.json has to
// be on disk before the builder runs. Checks here are EXPECT because ASSERT returns from the
// function, which a constructor doesn't allow.
PlayApp::PlayApp(std::string_view settings_json, bool signed_in)
    : home(std::make_unique<tovrin_launcher_lib::DataHome>()),
      kit(std::make_unique<offline::testing::AccountKit>()) {
    put(data() / "settings.json", settings_json);
    auto options = kit->options(data());
    if (signed_in) {
        EXPECT_TRUE(kit->store->save(offline::testing::alice_session()));
    }
    shell::AppBuilder builder;
    // The downloads plugin keeps the library folders' store that launches look games up in.
    builder.plugin(cells(options))
        .plugin(commands::downloads::init())
        .plugin(commands::play::init())
        .setup(tovrin_launcher_lib::setup);
    auto built = builder.build(tovrin_launcher_lib::build_app_context({}), host);
    EXPECT_TRUE(built.has_value());
    app = std::move(*built);
}

// The body runs before the members are destroyed, so the application stops while its home, clock
// and token store still exist. A test that shut the application down itself gets a second shutdown
// here.
PlayApp::~PlayApp() {
    if (app) {
        app->shutdown();
    }
}

fs::path PlayApp::data() const {
    return home->app_dir();
}

// The listeners are added after settle(), so events sent while the ready hooks run aren't heard.
// Tests pass the numbers 1, 2 and 3 to heard() to pick an event.
void PlayApp::ready() {
    ASSERT_TRUE(app->ready());
    settle();
    listen("play:state", 1);
    listen("play:saves", 2);
    listen("settings:changed", 3);
}

void PlayApp::settle() {
    // The queued job shares ownership of the promise, so it can still set it after the wait below
    // has timed out.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    app->post_serial([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

void PlayApp::listen(std::string_view event, std::uint32_t handler) {
    ASSERT_TRUE(shell::call(*app, "plugin:event|listen",
                            "{\"event\":\"" + std::string(event) +
                                "\",\"target\":{\"kind\":\"Any\"},\"handler\":" +
                                std::to_string(handler) + "}")
                    .ok);
}

std::vector<std::string> PlayApp::heard(std::uint32_t handler) const {
    std::vector<std::string> out;
    for (const auto& call : host.page_calls()) {
        if (call.callback != handler) {
            continue;
        }
        // The key takes 10 characters and the payload must be the last member, since the final
        // brace is cut off. For {"payload":7}, at is 1 and the size 13, so 1 character is taken
        // from index 11: the 7.
        const auto at = call.argument.find(R"("payload":)");
        out.push_back(call.argument.substr(at + 10, call.argument.size() - at - 11));
    }
    return out;
}

shell::Reply PlayApp::call(std::string_view command, std::string_view args) {
    return shell::call(*app, "plugin:play|" + std::string(command), args);
}

std::int64_t PlayApp::now_ms() const {
    return kit->clock->now_ms();
}

void PlayApp::advance_clock(std::int64_t ms) {
    kit->clock->advance(ms);
}

}  // namespace commands::play::testing

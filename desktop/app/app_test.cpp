/*
 * Tests the assembled launcher over a fake host: what its context grants the page, how plugin
 * calls are admitted and answered, what setup creates and opens, how a second start is passed on,
 * and how play events reach listeners. Calls go through shell::call() and come back as JSON text,
 * while the host records windows, requests and page calls for the tests to compare. Calling
 * ready() completes setup, so faults in the host are arranged before it when setup should meet
 * them. Tests that leave it out look at the time before setup.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/context.h"
#include "app/contract.h"
#include "app/deep_links.h"
#include "app/event_sinks.h"
#include "app/launcher.h"
#include "files/fsutil.h"
#include "launcher_fixture.h"
#include "shell/access.h"
#include "shell/fake_host.h"
#include "shell/test_call.h"
#include "testing/temp_dir.h"

namespace tovrin_launcher_lib {
namespace {

TEST(Context, GrantsExactlyTheResolvedList) {
    const shell::AppContext context = build_app_context({});
    const auto& allowed = context.access.allowed();
    // The plugins' commands exactly as declared, and beside them only the shell's core sets.
    const auto declared = page_contract::identifiers();
    // Plugins that belong to the shell rather than to the launcher. Their commands are left out of
    // the exact comparison below.
    const std::set<std::string_view> core = {"app",       "event", "image",   "menu",  "path",
                                             "resources", "tray",  "webview", "window"};
    std::set<std::string> own;
    for (const auto& [identifier, entry] : allowed) {
        // Each grant names the main window and no other, so a second window would get no commands
        // from this list.
        EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << identifier;
        const auto id = shell::split_identifier(identifier);
        ASSERT_TRUE(id.has_value()) << identifier;
        if (!core.contains(id->plugin)) {
            own.insert(identifier);
        }
    }
    // Equality works both ways: a grant without a declaration fails, and so does a declaration
    // without a grant.
    EXPECT_EQ(own, std::set<std::string>(declared.begin(), declared.end()));
    for (const char* id :
         {"plugin:account|sign_in", "plugin:play|news", "plugin:account|news",
          "plugin:app|toolkit_version", "plugin:event|listen", "plugin:settings|ping"}) {
        EXPECT_TRUE(allowed.contains(id)) << id;
    }
    // The window, webview and app entries belong to core plugins, so the set comparison above
    // would not notice if they were granted. They have to be named here.
    for (const char* id :
         {"plugin:window|set_title", "plugin:window|close", "plugin:webview|create_webview",
          "plugin:app|exit", "plugin:opener|open_url", "plugin:window-state|save_window_state",
          "plugin:deep-link|get_current"}) {
        EXPECT_FALSE(allowed.contains(id)) << id;
    }
    EXPECT_EQ(build_app_context({}).access.allowed(), allowed);
    EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"tovrin-launcher"});
    EXPECT_EQ(context.product_name, "Tovrin Launcher");
    EXPECT_EQ(context.version, "0.1.0");
    EXPECT_EQ(context.window_icon.size, 32);
    // 32 by 32 pixels with four bytes each make 4096.
    EXPECT_EQ(context.window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context.policy.size(), 10u);
    EXPECT_EQ(context.policy.at("style-src"), "'self'");
    EXPECT_EQ(context.policy.at("script-src"), "'self'");
}

// The context built on a separate thread must carry the same grants as one built directly.
TEST(Context, BuildsOnItsOwnThread) {
    auto context = context_on_own_thread();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->access.allowed(), build_app_context({}).access.allowed());
}

TEST(Plugins, EveryPluginAnswersPingWithItsName) {
    // Declared before the launcher, so it exists when the launcher is made and is destroyed after
    // it.
    DataHome home;
    Launcher l;
    for (std::string plugin : {"downloads", "account", "play", "update", "settings"}) {
        // ready() is not called here: ping has to answer without setup having finished.
        const shell::Reply reply = shell::call(*l.app, "plugin:" + plugin + "|ping");
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, R"({"area":")" + plugin + R"(","version":"0.1.0"})");
    }
}

TEST(Plugins, AccessCheckComesBeforeAnyPlugin) {
    DataHome home;
    Launcher l;
    struct Case {
        const char* identifier;
        shell::CallOrigin origin;
        const char* answer;
    };
    // The ping rows change one part of the origin at a time: another window label, or either flag
    // false, is enough for a refusal. Identifiers must match exactly, so a hyphen for an
    // underscore or a different case is refused, and the refusal repeats the name as it was sent.
    // The last two rows pass the check and get a different answer from further in.
    const Case cases[] = {
        {"plugin:settings|ping", {"main", true, true}, R"({"area":"settings","version":"0.1.0"})"},
        {"plugin:settings|get-settings",
         {"main", true, true},
         R"("Command plugin:settings|get-settings not allowed by ACL")"},
        {"plugin:Settings|ping",
         {"main", true, true},
         R"("Command plugin:Settings|ping not allowed by ACL")"},
        {"plugin:settings|PING",
         {"main", true, true},
         R"("Command plugin:settings|PING not allowed by ACL")"},
        {"plugin:settings|ping",
         {"other", true, true},
         R"("Command plugin:settings|ping not allowed by ACL")"},
        {"plugin:settings|ping",
         {"main", false, true},
         R"("Command plugin:settings|ping not allowed by ACL")"},
        {"plugin:settings|ping",
         {"main", true, false},
         R"("Command plugin:settings|ping not allowed by ACL")"},
        {"plugin:opener|open_url",
         {"main", true, true},
         R"("Command plugin:opener|open_url not allowed by ACL")"},
        // Granted, and answered by the plugin itself (before start-up is over).
        {"plugin:downloads|queue",
         {"main", true, true},
         R"({"code":"starting","message":"the launcher is still starting"})"},
        {"plugin:window|title",
         {"main", true, true},
         R"("Command plugin:window|title is not supported")"},
    };
    // Only the JSON text is compared, which is enough to tell a refusal by the access check from
    // an answer given by a plugin.
    for (const Case& c : cases) {
        const shell::Reply reply = shell::call(*l.app, c.identifier, "{}", c.origin);
        EXPECT_EQ(reply.json, c.answer) << c.identifier;
    }
}

TEST(Setup, OpensMainWithItsTitleAndSizes) {
    DataHome home;
    Launcher l;
    ASSERT_TRUE(l.app->ready());
    ASSERT_EQ(l.host.windows().size(), 1u);
    const shell::WindowSpec main = l.host.windows()[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "Tovrin Launcher");
    EXPECT_EQ(std::vector<int>({main.width, main.height, main.min_width, main.min_height}),
              std::vector<int>({1100, 720, 640, 480}));
    EXPECT_EQ(l.host.registered_schemes(), std::vector<std::string>{"tovrin-launcher"});
    auto state = l.app->state<state::AppState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->data_dir(), home.app_dir());
    EXPECT_TRUE(std::filesystem::is_directory(home.app_dir()));
    // The mask keeps the nine permission bits, which must come to 0700: everything for the owner
    // and nothing for group or others.
    EXPECT_EQ(std::filesystem::status(home.app_dir()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(Setup, DataFolderFallsBackToTheHostsAndFailsWithoutOne) {
    const char* saved_home = ::getenv("HOME");
    // Copied because the pointer from getenv() may no longer be valid once the variable is unset.
    // Later saved_home only tells whether HOME was set at all.
    const std::string home_copy = saved_home ? saved_home : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    {
        core::testing::TempDir fallback;
        Launcher l;
        // Has to be set before ready(), since setup is what chooses the data folder.
        l.host.set_app_data_dir(fallback / "host-data");
        ASSERT_TRUE(l.app->ready());
        EXPECT_EQ(l.app->state<state::AppState>()->data_dir(), fallback / "host-data");
    }
    {
        Launcher l;
        auto ready = l.app->ready();
        ASSERT_FALSE(ready.has_value());
        EXPECT_EQ(ready.error(), "Failed to setup app: no folder for the launcher's data");
        // Setup stops at the missing folder, before any window is opened.
        EXPECT_TRUE(l.host.windows().empty());
    }
    if (saved_home) {
        ::setenv("HOME", home_copy.c_str(), 1);
    }
}

TEST(Setup, CorruptSettingsAreMovedAsideAndSchemeFailuresIgnored) {
    DataHome home;
    std::filesystem::create_directories(home.app_dir());
    ASSERT_TRUE(fsutil::write_atomic(home.app_dir() / "settings.json", "{not json"));
    Launcher l;
    // Set before ready() so that registration fails during setup, which must succeed all the same.
    l.host.fail_scheme_registration(true);
    ASSERT_TRUE(l.app->ready());
    EXPECT_TRUE(std::filesystem::exists(home.app_dir() / "settings.json.corrupt"));
    // Nothing from the unreadable file is kept: the launcher runs on default settings.
    EXPECT_EQ(l.app->state<state::AppState>()->settings(), settings::Settings{});
    EXPECT_EQ(l.host.windows().size(), 1u);
}

TEST(SecondStart, BringsMainForwardAndForwardsLinks) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> urls;  // pushed "deep-link:open" urls, in order
    };
    // The prefix is 23 characters, so the whole link has 2071.
    const std::string long_link = "tovrin-launcher://game/" + std::string(2048, 'a');
    // A link that is the only argument is pushed twice, first with its scheme in lower case and
    // then as typed, which the upper-case row makes visible. With an option in front of it, the
    // link is pushed once.
    const Case cases[] = {
        {"no arguments", {"launcher"}, {}},
        {"one link",
         {"launcher", "tovrin-launcher://game/x"},
         {"tovrin-launcher://game/x", "tovrin-launcher://game/x"}},
        {"option then link",
         {"launcher", "--flag", "tovrin-launcher://game/x"},
         {"tovrin-launcher://game/x"}},
        {"web link", {"launcher", "https://example.com/"}, {}},
        {"upper-case scheme",
         {"launcher", "TOVRIN-LAUNCHER://game/x"},
         {"tovrin-launcher://game/x", "TOVRIN-LAUNCHER://game/x"}},
        {"too long", {"launcher", long_link}, {}},
        {"control character", {"launcher", "tovrin-launcher://game/x\x7f"}, {}},
    };
    for (const Case& c : cases) {
        DataHome home;
        Launcher l;
        ASSERT_TRUE(l.app->ready());
        // The number 5 is this listener's id, and payloads(5) below reads what was delivered to
        // it.
        l.listen("deep-link:open", 5);
        l.app->second_instance(c.argv, "/tmp");
        std::vector<std::string> expected;
        for (const auto& url : c.urls) {
            expected.push_back(R"({"type":"deep-link","url":")" + url + "\"}");
        }
        EXPECT_EQ(l.payloads(5), expected) << c.name;
        // The window comes forward in this order in every case, including those whose link is
        // dropped.
        EXPECT_EQ(l.host.window_requests(),
                  (std::vector<std::string>{"unminimize:main", "show:main", "focus:main"}))
            << c.name;
    }
}

// Without ready() there is no main window to bring forward and no page to call, so a second start
// must return and leave both lists empty.
TEST(SecondStart, BeforeSetupNeitherFailsNorWaits) {
    Launcher l;
    l.app->second_instance({"launcher", "tovrin-launcher://x"}, "/");
    EXPECT_TRUE(l.host.window_requests().empty());
    EXPECT_TRUE(l.host.page_calls().empty());
}

TEST(SecondStart, WindowRequestFailuresDoNotStopTheOthers) {
    DataHome home;
    Launcher l;
    ASSERT_TRUE(l.app->ready());
    // The fake host still records a request that it fails, so the full list shows that each step
    // was tried after the one before it had failed.
    l.host.fail_window_requests(true);
    l.app->second_instance({"launcher"}, "/");
    EXPECT_EQ(l.host.window_requests(),
              (std::vector<std::string>{"unminimize:main", "show:main", "focus:main"}));
}

TEST(Sinks, PlayStateGoesOutTaggedAndTheOthersUntagged) {
    DataHome home;
    Launcher l;
    ASSERT_TRUE(l.app->ready());
    l.listen("play:state", 1);
    l.listen("play:session", 2);
    auto state = l.app->state<state::AppState>();
    PlayEventSink sink(*l.app, state->shared_events());
    sink.emit(ipc::PlayStatePayload{"game", ipc::PlayPhase::running, std::nullopt, std::nullopt});
    ASSERT_EQ(l.page_events(1).size(), 1u);
    // Of the two empty optionals passed in, one is written as null and the other is left out, as
    // the closing brace right after the error field shows.
    EXPECT_NE(
        l.page_events(1)[0].find(
            R"("payload":{"type":"play-state","gameSlug":"game","state":"running","error":null})"),
        std::string::npos);
    ipc::PlaySessionPayload session;
    session.gameSlug = "game";
    sink.emit(session);
    ASSERT_EQ(l.page_events(2).size(), 1u);
    // Searches the whole page call rather than the payload alone, so a type tag anywhere in it
    // would fail the test.
    EXPECT_EQ(l.page_events(2)[0].find(R"("type")"), std::string::npos);
}

}  // namespace
}  // namespace tovrin_launcher_lib

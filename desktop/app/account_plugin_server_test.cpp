// The account plugin through the shell's fake host over the real account service, against the
// reference server (its identity provider reached by a browser that follows the sign-in
// address): sign-in and sign-out, the pages with the online gate and the page cache, and
// claims.
#include <gtest/gtest.h>

#include <cstdio>

#include <future>
#include <string>
#include <vector>

#include "account_plugin_fixture.h"
#include "api/plain_client.h"
#include "app/account_cell.h"
#include "contracts/encoding.h"
#include "contracts/enums.h"
#include "json/json.h"
#include "offline/account.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/refserver_process.h"

namespace tovrin_launcher_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using account_testing::AccountLauncher;
using account_testing::alice_in;
using account_testing::failed;
using account_testing::parsed;
using account_testing::signed_out;

std::string sha(std::string_view text) {
    return encoding::sha256_hex(encoding::as_bytes(text));
}

const std::string alice_sub = "a11ce000-0000-4000-8000-000000000001";
const std::string alice_json =
    R"({"sub":"a11ce000-0000-4000-8000-000000000001","name":"Alice Example",)"
    R"("email":"alice@example.test"})";

class AccountPluginServer : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path data = dir_ / "server";
        fs::create_directories(data);
        core::testing::write_file(data / "catalogue.json", R"({"games":[
          {"id":"0d6f5a1c-2b3e-4c5d-8e9f-0a1b2c3d4e5f","slug":"free-game","title":"Free Game",
           "news":[{"id":"n1","title":"One","bodyMd":"b","publishedAt":"2026-01-01T00:00:00.000Z"}]}]})");
        auto started = core::testing::RefServerProcess::start({"--data", data.string()});
        ASSERT_TRUE(started) << started.error();
        server_ = std::make_unique<core::testing::RefServerProcess>(std::move(*started));
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        control_ = std::make_unique<net::HttpClient>(*api::build_plain_client(20s, false));
        l_.host.follow_with(server_->ca_file());
    }

    void start() {
        l_.clock->restart();
        l_.start(R"({"schemaVersion":1,"account":{"issuer":")" + server_->base_url() +
                 R"(/idp","apiUrl":")" + server_->base_url() + R"(/"}})");
    }

    // Signs alice in through the browser.
    void sign_in() { ASSERT_EQ(l_.call("sign_in"), (shell::Reply{true, alice_json})); }

    json::Value control(const std::string& path, std::optional<std::string> body = {}) {
        net::HttpRequest request{
            body ? net::Method::post : net::Method::get, server_->base_url() + path, {}, body};
        if (body) {
            request.headers.push_back({"content-type", "application/json"});
        }
        auto answer = control_->send(request);
        EXPECT_TRUE(answer);
        if (!answer) {
            return json::Value();
        }
        auto value = json::parse(answer->body);
        return value ? std::move(*value) : json::Value();
    }
    void fault(const std::string& rule) { control("/__control/faults", rule); }
    std::uint64_t requests(const std::string& key) {
        const json::Value stats = control("/__control/stats");
        const json::Value* counts = stats.find("requests");
        const json::Value* n = counts ? counts->find(key) : nullptr;
        return n && n->is_number() ? n->as_u64() : 0;
    }
    fs::path cache(const std::string& entry) {
        return l_.home.app_dir() / "cache" / (entry + ".json");
    }

    core::testing::TempDir dir_;
    std::unique_ptr<core::testing::RefServerProcess> server_;
    std::unique_ptr<net::HttpClient> control_;
    AccountLauncher l_;
};

TEST_F(AccountPluginServer, SignInThroughTheBrowserThenSignOut) {
    start();
    sign_in();
    const auto opened = l_.host.opened_uris();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(server_->base_url() + "/idp/authorize?")) << opened[0];
    EXPECT_EQ(l_.events(), std::vector<std::string>{alice_in});
    EXPECT_TRUE(fs::exists(cache("people/" + sha(alice_sub) + "/me")));  // the profile, saved
    const json::Value status = parsed(l_.call("status"));
    EXPECT_EQ(*status.find("person"), *json::parse(alice_json));
    EXPECT_EQ(status.find("issuer")->as_string(), server_->base_url() + "/idp");

    EXPECT_EQ(l_.call("sign_out"), shell::Reply::null());
    EXPECT_EQ(l_.events(), (std::vector<std::string>{alice_in, signed_out}));
    EXPECT_EQ(l_.timer->limits(), std::vector<std::chrono::nanoseconds>{5s});
    EXPECT_EQ(control("/__control/idp").find("revocations")->as_array().size(), 2u);
    EXPECT_FALSE(fs::exists(l_.home.app_dir() / "cache" / "people" / sha(alice_sub)));
    EXPECT_EQ(json::write(*parsed(l_.call("status")).find("signedIn")), "false");
    // Nobody signed in: nothing to revoke, the store is still cleared, the page still told.
    EXPECT_EQ(l_.call("sign_out"), shell::Reply::null());
    EXPECT_EQ(l_.timer->limits().size(), 1u);
    EXPECT_EQ(l_.events().back(), signed_out);
}

TEST_F(AccountPluginServer, SignOutEndsAtTheBoundWhenTheProviderNeverAnswers) {
    start();
    sign_in();
    fault(R"({"match":{"route":"/idp/revoke"},"latencyMs":600000})");
    // The bound is reached only once the provider holds the revocation.
    l_.timer->before([this] {
        for (int i = 0; i < 1000 && requests("POST /idp/revoke") == 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_EQ(l_.call("sign_out"), shell::Reply::null());
    EXPECT_EQ(requests("POST /idp/revoke"), 1u);
    EXPECT_EQ(l_.timer->limits(), std::vector<std::chrono::nanoseconds>{5s});
    EXPECT_EQ(l_.events().back(), signed_out);
    EXPECT_EQ(json::write(*parsed(l_.call("status")).find("signedIn")), "false");
    auth::store::EncryptedFileStore stored(l_.home.app_dir(), "test-machine");
    EXPECT_EQ(stored.load().value(), std::optional<std::string>());
}

TEST_F(AccountPluginServer, WaitingSignInEndsWhenCancelledOrSignedOut) {
    start();
    l_.host.follow_with("");  // the user never finishes in the browser
    EXPECT_EQ(l_.call("cancel_sign_in"), shell::Reply::null());  // nothing pending
    EXPECT_TRUE(l_.events().empty());
    for (const char* ender : {"cancel_sign_in", "sign_out"}) {
        const std::size_t opened_before = l_.host.opened_uris().size();
        auto waiting = std::async(std::launch::async, [this] { return l_.call("sign_in"); });
        for (int i = 0; i < 1000 && l_.host.opened_uris().size() == opened_before; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(l_.call(ender), shell::Reply::null()) << ender;
        EXPECT_EQ(waiting.get(), failed("sign-in-cancelled", "Sign-in was cancelled.")) << ender;
    }
    l_.host.fail_open_uri("no browser");
    EXPECT_EQ(l_.call("sign_in"), failed("browser", "Couldn't open the browser: no browser."));
}

// At exit a sign-in waiting for the browser ends as cancelled, and the exit does not wait for
// the browser.
TEST_F(AccountPluginServer, ExitEndsAWaitingSignInAsCancelled) {
    start();
    l_.host.follow_with("");  // the user never finishes in the browser
    auto waiting = std::async(std::launch::async, [this] { return l_.call("sign_in"); });
    for (int i = 0; i < 1000 && l_.host.opened_uris().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(l_.host.opened_uris().size(), 1u);
    const auto begun = std::chrono::steady_clock::now();
    auto ended = std::async(std::launch::async, [this] { l_.app->shutdown(); });
    // Generous for a loaded two-core machine; the goal is far below it.
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the exit waited for the browser";
    std::printf("exit during a sign-in took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begun)
                                           .count()));
    EXPECT_EQ(waiting.get(), failed("sign-in-cancelled", "Sign-in was cancelled."));
}

TEST_F(AccountPluginServer, PagesWaitOutTheBackOffAndFallBackToTheCache) {
    start();
    sign_in();
    ASSERT_EQ(json::write(*parsed(l_.call("store_games")).find("offline")), "false");
    ASSERT_TRUE(l_.call("game", R"({"slug":"free-game"})").ok);
    fault(R"({"match":{"route":"/api/v1/games"},"reset":true})");
    const json::Value saved = parsed(l_.call("store_games"));
    EXPECT_EQ(json::write(*saved.find("offline")), "true");
    EXPECT_EQ(saved.find("cachedAt")->as_string(),
              auth::clock::format_timestamp_ms(l_.clock->start()));
    EXPECT_EQ(json::write(*parsed(l_.call("status")).find("serverReachable")), "false");

    const struct {
        std::int64_t at;  // ms after the failure
        bool asks;
    } times[] = {{29'999, false}, {30'000, true}};
    for (const auto& t : times) {
        l_.clock->set_after_start(t.at);
        const auto before = requests("GET /api/v1/games");
        const json::Value page = parsed(l_.call("store_games"));
        EXPECT_EQ(json::write(*page.find("offline")), "true") << t.at;
        EXPECT_EQ(requests("GET /api/v1/games") > before, t.asks) << t.at;
    }

    // Answers with a saved page at hand (the rule above is for the list only): 503 gives the page,
    // 404 does not.
    const struct {
        const char* rule;
        const char* answer_starts;
        const char* reachable;
    } answers[] = {
        {R"({"match":{"route":"/api/v1/games/{slug}"},"status":503,"times":3})",
         R"({"data":{"id":"0d6f5a1c-2b3e-4c5d-8e9f-0a1b2c3d4e5f")", "false"},
        {R"({"match":{"route":"/api/v1/games/{slug}"},"status":404,"times":1})",
         R"({"code":"not-found","message":"Not found."})", "true"},
    };
    std::int64_t after = 30'000;
    for (const auto& a : answers) {
        after += 30'000;
        l_.clock->set_after_start(after);
        fault(a.rule);
        const shell::Reply reply = l_.call("game", R"({"slug":"free-game"})");
        EXPECT_TRUE(reply.json.starts_with(a.answer_starts)) << a.rule << ": " << reply.json;
        if (reply.ok) {
            EXPECT_EQ(json::write(*parsed(reply).find("offline")), "true");
        }
        EXPECT_EQ(json::write(*parsed(l_.call("status")).find("serverReachable")), a.reachable)
            << a.rule;
    }
}

// The server restarted mid-download while the launcher held it for unreachable, and forgot its
// tokens: the download's refresh is refused, which signs the player out. Signed out, no page
// asks the server again, so only the player's "Try again" (status asking the server) finds it
// back, at once, whatever the gate's wait; a server still failing leaves the status as it was.
TEST_F(AccountPluginServer, TryingAgainSignedOutAsksTheServer) {
    start();
    sign_in();
    fault(R"({"match":{"route":"/api/v1/library"},"status":503,"times":3})");
    (void)l_.call("library");
    control("/__control/idp", R"({"revokeAll":true})");
    const auto account = l_.app->state<commands::account::AccountCell>()->started();
    ASSERT_TRUE(account);
    const auto build = account->api_client().current_build(
        "free-game", contracts::Platform::linux_x64, contracts::GameChannel::stable);
    ASSERT_FALSE(build);
    EXPECT_EQ(build.error().code(), "not-signed-in");
    const auto reachable = [this](std::string_view args) {
        const json::Value status = parsed(l_.call("status", args));
        EXPECT_EQ(json::write(*status.find("signedIn")), "false") << args;
        EXPECT_EQ(*status.find("online"), *status.find("serverReachable")) << args;
        return json::write(*status.find("serverReachable"));
    };
    const std::string games = "GET /api/v1/games";
    EXPECT_EQ(reachable("{}"), "false");
    EXPECT_EQ(requests(games), 0u);  // a plain status asks nothing

    const struct {
        const char* rule;  // the server's answers to the next try
        const char* reachable;
    } tries[] = {
        {R"({"match":{"route":"/api/v1/games"},"status":503,"times":3})", "false"},
        {nullptr, "true"},
    };
    for (const auto& t : tries) {
        if (t.rule) {
            fault(t.rule);
        }
        const auto before = requests(games);
        EXPECT_EQ(reachable(R"({"askServer":true})"), t.reachable) << (t.rule ? t.rule : "");
        EXPECT_GT(requests(games), before);
    }
    EXPECT_EQ(l_.events().back(), signed_out);
}

TEST_F(AccountPluginServer, ClaimIsNeverAnsweredFromTheCache) {
    start();
    sign_in();
    ASSERT_TRUE(l_.call("library").ok);
    const json::Value claimed = parsed(l_.call("claim", R"({"slug":"free-game"})"));
    EXPECT_EQ(claimed.find("game")->find("slug")->as_string(), "free-game");

    // The saved library already holds the claim; offline, the claim itself is refused.
    ASSERT_TRUE(l_.call("set_offline_mode", R"({"on":true})").ok);
    const json::Value library = parsed(l_.call("library"));
    EXPECT_EQ(json::write(*library.find("offline")), "true");
    EXPECT_EQ(library.find("data")->find("items")->as_array().size(), 1u);
    EXPECT_EQ(l_.call("claim", R"({"slug":"free-game"})"),
              failed("offline-mode", "Offline mode is on. Turn it off to do this."));
    ASSERT_TRUE(l_.call("set_offline_mode", R"({"on":false})").ok);

    const std::string route = "POST /api/v1/games/{slug}/claim";
    fault(R"({"match":{"route":"/api/v1/games/{slug}/claim"},"reset":true})");
    const auto waits = l_.sleeper->waits().size();
    const auto sent = requests(route);
    const shell::Reply lost = l_.call("claim", R"({"slug":"free-game"})");
    EXPECT_TRUE(lost.json.starts_with(
        R"({"code":"network","message":"Couldn't reach the Tovrin Launcher server ()"))
        << lost.json;
    EXPECT_EQ(l_.sleeper->waits().size(), waits);  // sent once: no retry
    EXPECT_EQ(requests(route), sent + 1);  // not even on a fresh connection by the transport

    const struct {
        std::int64_t at;
        bool asks;
    } times[] = {{29'999, false}, {30'000, true}};
    for (const auto& t : times) {
        l_.clock->set_after_start(t.at);
        const auto before = requests(route);
        const shell::Reply reply = l_.call("claim", R"({"slug":"free-game"})");
        EXPECT_FALSE(reply.ok) << t.at;
        if (!t.asks) {
            EXPECT_EQ(reply, failed("network",
                                    "Couldn't reach the Tovrin Launcher server. Check your "
                                    "connection."));
        }
        EXPECT_EQ(requests(route) > before, t.asks) << t.at;
    }
}

// The provider's refresh tokens are single-use. A refresh on a full data disk: the call says
// the sign-in could not be kept, the player stays signed in on the new tokens, and the exit
// stores them once the disk has room, so the next start is still signed in.
TEST_F(AccountPluginServer, ARefreshTheFullDiskRefusedIsStoredAtExit) {
    core::testing::SmallDisk disk(l_.home.app_dir(), 1024 * 1024, 0700);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    // 40 s tokens: 15 s on, fewer than 30 s are left and the next call refreshes.
    control("/__control/idp", R"({"tokenLifetime":40})");
    start();
    sign_in();
    l_.clock->set_after_start(15'000);
    ASSERT_TRUE(disk.fill());
    EXPECT_EQ(l_.call("me"), failed("auth",
                                    "Couldn't keep the sign-in on this computer: No space left "
                                    "on device."));
    EXPECT_TRUE(l_.call("me").ok);  // on the new tokens, without another refresh
    EXPECT_EQ(requests("POST /idp/token"), 2u);
    EXPECT_EQ(l_.events(), std::vector<std::string>{alice_in});
    disk.free();
    l_.app->shutdown();

    // The next start's account service over the same data folder, when the stored access token
    // needs a refresh.
    l_.clock->restart();
    l_.clock->set_after_start(25'000);
    offline::AccountOptions options;
    options.clock = l_.clock;
    options.token_store = [](const fs::path& dir) {
        return std::make_shared<auth::store::EncryptedFileStore>(dir, "test-machine");
    };
    auto next = offline::account::create(l_.home.app_dir(), nullptr, options);
    ASSERT_TRUE(next);
    auto me = (*next)->me();
    EXPECT_TRUE(me) << me.error().message();
    EXPECT_EQ(requests("POST /idp/token"), 3u);  // refreshed with the stored refresh token
    EXPECT_TRUE((*next)->status().signedIn);
}

}  // namespace
}  // namespace tovrin_launcher_lib

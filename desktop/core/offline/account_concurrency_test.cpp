// The account service under concurrent use: offline-mode switches racing another settings
// writer, simultaneous failed contacts, image prefetches running while the service goes, and
// a sign-in's announcement racing a refresh that drops a session.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "account_fixture.h"
#include "account_source/account_chunk_source.h"
#include "api/plain_client.h"
#include "json/json.h"
#include "offline/account.h"
#include "testing/curl_browser.h"
#include "testing/https_server.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace offline {
namespace {

namespace fs = std::filesystem;
using core::testing::Request;
using core::testing::Response;
using core::testing::TempDir;
using testing::AccountKit;

TEST(ConcurrencyAccount, OfflineModeSwitchesKeepAConcurrentLaunchOptionsWrite) {
    TempDir dir;
    const fs::path data = dir / "data";
    AccountKit kit;
    auto options = kit.options(data);
    options.settings =
        std::make_shared<settings::SettingsStore>(data / "settings.json", settings::Settings{});
    auto made = account::create(data, kit.events, options);
    ASSERT_TRUE(made);
    auto& service = **made;

    constexpr int rounds = 25;
    std::jthread switcher([&] {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_TRUE(service.set_offline_mode(i % 2 == 0));
        }
    });
    std::jthread launch_options([&] {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_TRUE(options.settings->update([i](settings::Settings& s) {
                s.kept.insert_or_assign("gameOptions", json::Value(static_cast<std::uint64_t>(i)));
                return true;
            }));
        }
    });
    switcher.join();
    launch_options.join();

    auto file = settings::parse(data / "settings.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->kept.find("gameOptions"), json::Value(static_cast<std::uint64_t>(rounds - 1)));
    EXPECT_TRUE(account::load_settings(*file).offlineMode);  // the last switch: round 24, on
    EXPECT_TRUE(service.offline_mode());
}

TEST(ConcurrencyAccount, SimultaneousFailuresPublishOnce) {
    TempDir dir;
    AccountKit kit;
    auto made = account::create(dir / "data", kit.events, kit.options(dir / "data"));
    ASSERT_TRUE(made);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { (*made)->refresh_online(false); });
    }
    threads.clear();
    EXPECT_EQ(kit.events->lines().size(), 1u);
    EXPECT_FALSE((*made)->online());
}

TEST(ConcurrencyAccount, PrefetchesFromManyThreadsAndAServiceThatGoesMidway) {
    core::testing::trust_test_ca();
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, 'p');
    core::testing::HttpsServer server(
        [&](const Request&, Response& response) { response.set_content(png, "image/png"); });
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    core::testing::write_file(
        data / "settings.json",
        R"({"schemaVersion":1,"account":{"apiUrl":")" + server.base_url() + R"("}})");
    AccountKit kit;

    auto page = [&](int from, int to) {
        json::Array games;
        for (int i = from; i < to; ++i) {
            json::Object game;
            game.insert_or_assign("capsuleUrl",
                                  json::Value(server.base_url() + "/img/" + std::to_string(i)));
            games.push_back(json::Value(std::move(game)));
        }
        return json::Value(std::move(games));
    };
    {
        auto made = account::create(data, kit.events, kit.options(data));
        ASSERT_TRUE(made) << made.error().message();
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] { (*made)->prefetch_images(page(t * 5, t * 5 + 10)); });
        }
        threads.clear();
        (*made)->wait_for_prefetch();
        for (int i = 0; i < 25; ++i) {
            EXPECT_TRUE(images::is_cached((*made)->image_store(),
                                          server.base_url() + "/img/" + std::to_string(i)));
        }
    }
    // Started and dropped at once: the service stops and joins its jobs on the way out.
    auto made = account::create(data, kit.events, kit.options(data));
    ASSERT_TRUE(made);
    (*made)->prefetch_images(page(100, 150));
    made->reset();
}

// ---- a sign-in's announcement and a dropped session, interleaved ----

// Records events like RecordingSink, but the first event equal to `held` waits in emit until
// the test lets it go: a publication caught between reading the session and reaching the page.
class HoldingSink final : public ipc::EventSink {
  public:
    explicit HoldingSink(std::string held) : held_(std::move(held)) {}

    void emit(ipc::AppEvent event) override {
        std::string line = std::string(ipc::event_name(event)) + " " + ipc::event_json(event);
        std::unique_lock lock(mutex_);
        if (!holding_ && line == held_) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        lines_.push_back(std::move(line));
    }
    // True once the held event waits; false when the thread meant to send it ended first.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_ || sender_ended_; });
        return holding_;
    }
    void sender_ended() {
        std::lock_guard lock(mutex_);
        sender_ended_ = true;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    const std::string held_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool sender_ended_ = false;
    bool released_ = false;
    std::vector<std::string> lines_;
};

// Declared after the thread it frees: a failed check never leaves that thread held.
struct ReleaseOnExit {
    HoldingSink& sink;
    ~ReleaseOnExit() { sink.release(); }
};

// Whoever finds the session dead: the downloads, the play service's client or a page.
enum class Finder { download, play, page };

class ConcurrencyAccountSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // The provider's ID tokens carry the real time.
        kit_.clock = std::make_shared<core::testing::ManualClock>(now_ms);
        auto started =
            core::testing::RefServerProcess::start({"--data", (dir_ / "server").string()});
        ASSERT_TRUE(started) << started.error();
        server_ = std::make_unique<core::testing::RefServerProcess>(std::move(*started));
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        curl_ = std::make_unique<core::testing::CurlBrowser>(server_->ca_file());
        fs::create_directories(data_);
        core::testing::write_file(data_ / "settings.json",
                                  R"({"schemaVersion":1,"account":{"issuer":")" +
                                      server_->base_url() + R"(/idp","apiUrl":")" +
                                      server_->base_url() + R"(/"}})");
    }
    void TearDown() override { curl_.reset(); }

    std::shared_ptr<OfflineAccount> make(std::shared_ptr<ipc::EventSink> events) {
        auto made = account::create(data_, std::move(events), kit_.options(data_));
        EXPECT_TRUE(made) << made.error().message();
        return made ? *made : nullptr;
    }

    // curl follows the provider's redirect to the loopback listener, as a browser would.
    auth::BrowserOpener browser() { return curl_->opener(); }

    void revoke_everything() {
        auto http = api::build_plain_client(std::chrono::seconds(20), false);
        ASSERT_TRUE(http);
        auto answer = http->send(net::HttpRequest{net::Method::post,
                                                  server_->base_url() + "/__control/idp",
                                                  {{"content-type", "application/json"}},
                                                  R"({"revokeAll":true})"});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->head.status, 200) << answer->body;
    }

    // A request by `finder` that runs into the dead session; its own outcome does not matter.
    static void find_dead_session(const std::shared_ptr<OfflineAccount>& service, Finder finder) {
        switch (finder) {
            case Finder::download: {
                api::AccountChunkSource downloads([service] { return service; });
                (void)downloads.current_build("free-game", contracts::Platform::linux_x64,
                                              contracts::GameChannel::stable);
                break;
            }
            case Finder::play: {
                auto client = static_cast<const play::PlayAccess&>(*service).online_api();
                ASSERT_TRUE(client);
                (void)client->save_slots("free-game");
                break;
            }
            case Finder::page:
                (void)service->library();
                break;
        }
    }

    static const char* name(Finder finder) {
        switch (finder) {
            case Finder::download:
                return "found by a download";
            case Finder::play:
                return "found by the play service's client";
            case Finder::page:
                return "found by a page";
        }
        return "";
    }

    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    TempDir dir_;
    fs::path data_ = dir_ / "data";
    AccountKit kit_;
    std::unique_ptr<core::testing::RefServerProcess> server_;
    std::unique_ptr<core::testing::CurlBrowser> curl_;
};

// The sign-in has read its new session and is about to tell the page "signed in" when the
// provider revokes everything and a request drops that session. The page must end up told
// "signed out", as the store holds no session.
TEST_F(ConcurrencyAccountSignIn, NewSessionDroppedWhileItsSignInPublishes) {
    for (const Finder finder : {Finder::download, Finder::play, Finder::page}) {
        SCOPED_TRACE(name(finder));
        auto events = std::make_shared<HoldingSink>(testing::alice_event);
        auto service = make(events);
        ASSERT_TRUE(service);
        std::expected<api::Person, core::CoreError> person =
            std::unexpected(core::CoreError("none", "not run", false));
        std::jthread signing_in([&] {
            person = service->sign_in(browser());
            events->sender_ended();
        });
        const ReleaseOnExit release_on_exit{*events};
        ASSERT_TRUE(events->wait_until_held()) << (person ? "" : person.error().message());

        revoke_everything();
        find_dead_session(service, finder);
        EXPECT_EQ(kit_.store->load().value(), std::nullopt);
        events->release();
        signing_in.join();

        ASSERT_TRUE(person) << person.error().message();
        ASSERT_FALSE(events->lines().empty());
        EXPECT_EQ(events->lines().back(), testing::signed_out_event);
        EXPECT_FALSE(service->status().signedIn);
        EXPECT_EQ(kit_.store->load().value(), std::nullopt);
    }
}

// A refresh drops a stored session that lapsed and is about to tell the page "signed out"
// when a sign-in stores a new session and announces it. The page must end up told "signed in".
TEST_F(ConcurrencyAccountSignIn, OldSessionDroppedWhileANewSignInPublishes) {
    for (const Finder finder : {Finder::download, Finder::play, Finder::page}) {
        SCOPED_TRACE(name(finder));
        auth::Session lapsed;
        lapsed.person = api::Person{"a11ce000-0000-4000-8000-000000000001", "Alice Example",
                                    "alice@example.test"};
        lapsed.clientId = "tovrin-launcher-desktop";
        lapsed.refreshToken = "lapsed-refresh-token";
        lapsed.accessToken = "lapsed-access-token";
        lapsed.accessExpiresAt = now_ms / 1000 - 60;  // expired: the next token refreshes
        auto events = std::make_shared<HoldingSink>(testing::signed_out_event);
        kit_.options(data_);
        ASSERT_TRUE(kit_.store->save(lapsed.serialize()));
        auto service = make(events);
        ASSERT_TRUE(service);

        std::jthread finding([&] {
            find_dead_session(service, finder);
            events->sender_ended();
        });
        const ReleaseOnExit release_on_exit{*events};
        ASSERT_TRUE(events->wait_until_held());

        auto person = service->sign_in(browser());
        ASSERT_TRUE(person) << person.error().message();
        events->release();
        finding.join();

        ASSERT_FALSE(events->lines().empty());
        EXPECT_EQ(events->lines().back(), testing::alice_event);
        EXPECT_TRUE(service->status().signedIn);
        EXPECT_NE(kit_.store->load().value(), std::nullopt);
    }
}

}  // namespace
}  // namespace offline

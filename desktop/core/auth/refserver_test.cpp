// Sign-in end to end against the reference server's identity provider (a child process whose
// CA is trusted through SSL_CERT_FILE), with curl as the browser following the redirect to the
// loopback listener.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "api/plain_client.h"
#include "auth/auth.h"
#include "auth/oidc.h"
#include "json/reader.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class RefServerSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started =
            core::testing::RefServerProcess::start({"--data", (dir_ / "server").string()});
        ASSERT_TRUE(started) << started.error();
        server_ = std::make_unique<core::testing::RefServerProcess>(std::move(*started));
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        http_ = std::make_unique<net::HttpClient>(*api::build_plain_client(20s, false));
    }
    void TearDown() override {
        for (auto& t : browsers_) {
            t.join();
        }
    }

    // The service over the encrypted file store in `data`, with the session stored there when
    // `stored` is set, as a start of the launcher reads it.
    std::shared_ptr<auth::Auth> make(auth::AuthConfig config = {}, bool stored = false,
                                     const std::filesystem::path& data = {}) {
        const std::filesystem::path folder = data.empty() ? dir_ / "data" : data;
        config.issuer = server_->base_url() + "/idp";
        config.client_id = std::string(auth::placeholder_client_id);
        config.desktop_config_url = server_->base_url() + "/auth/desktop";
        store_ = std::make_shared<auth::store::EncryptedFileStore>(folder, "machine");
        std::optional<auth::Session> session;
        if (stored) {
            session = auth::Session::deserialize(store_->load().value().value()).value();
        }
        return std::make_shared<auth::Auth>(
            auth::AuthParts{config, *api::build_plain_client(20s, false), store_, nullptr,
                            std::move(session), folder});
    }

    // curl follows the provider's redirect to the loopback listener, as a browser would.
    auth::BrowserOpener curl() {
        return [this](std::string_view url) -> std::expected<void, std::string> {
            const pid_t pid = spawn({"curl", "-s", "-L", "--max-time", "20", "--cacert",
                                     server_->ca_file(), std::string(url)});
            if (pid < 0) {
                return std::unexpected("curl did not start");
            }
            browsers_.emplace_back([pid] { ::waitpid(pid, nullptr, 0); });
            return {};
        };
    }

    json::Value control(std::string path, std::optional<std::string> body = std::nullopt) {
        net::HttpRequest request{
            body ? net::Method::post : net::Method::get, server_->base_url() + path, {}, body};
        if (body) {
            request.headers.push_back({"content-type", "application/json"});
        }
        return *json::parse(http_->send(request)->body);
    }

    std::uint64_t requests(std::string_view key) {
        const json::Value stats = control("/__control/stats");
        const json::Value* n = stats.find("requests")->find(key);
        return n == nullptr ? 0 : n->as_u64();
    }

    std::uint16_t status_of_me(const std::string& token) {
        net::HttpRequest request{net::Method::get,
                                 server_->base_url() + "/api/v1/me",
                                 {{"authorization", "Bearer " + token}},
                                 std::nullopt};
        return http_->send(request)->head.status;
    }

    core::testing::TempDir dir_;
    std::unique_ptr<core::testing::RefServerProcess> server_;
    std::unique_ptr<net::HttpClient> http_;
    std::shared_ptr<auth::store::EncryptedFileStore> store_;
    std::vector<std::thread> browsers_;
};

TEST_F(RefServerSignIn, OneRequestEachThenCachedDocuments) {
    auto service = make();
    auto person = service->sign_in(curl());
    ASSERT_TRUE(person) << person.error();
    EXPECT_EQ(person->name, "Alice Example");
    for (const char* key : {"GET /auth/desktop", "GET /idp/.well-known/openid-configuration",
                            "GET /idp/jwks", "GET /idp/authorize", "POST /idp/token"}) {
        EXPECT_EQ(requests(key), 1u) << key;
    }
    auto token = service->current_access_token();
    ASSERT_TRUE(token && *token);
    EXPECT_EQ(status_of_me(**token), 200);

    ASSERT_TRUE(service->sign_in(curl()));
    EXPECT_EQ(requests("GET /idp/.well-known/openid-configuration"), 1u);
    EXPECT_EQ(requests("GET /idp/jwks"), 1u);
    EXPECT_EQ(requests("POST /idp/token"), 2u);
}

TEST_F(RefServerSignIn, DeniedSignIn) {
    control("/__control/idp", R"({"deny":true})");
    auto service = make();
    auto person = service->sign_in(curl());
    ASSERT_FALSE(person);
    EXPECT_EQ(person.error().code(), "sign-in-denied");
    EXPECT_EQ(store_->load().value(), std::nullopt);
}

TEST_F(RefServerSignIn, RevokedAccessTokenRefreshesOnceAndDeadRefreshSignsOut) {
    auto service = make();
    // The hook may read the session: no lock of the service is held when it runs.
    std::vector<bool> told;
    service->on_session_dropped([&] { told.push_back(service->current_session().has_value()); });
    ASSERT_TRUE(service->sign_in(curl()));
    const std::string first = **service->current_access_token();
    control("/__control/idp", R"({"revokeAll":true})");
    EXPECT_EQ(status_of_me(first), 401);
    // The API rejected the token: one refresh, which finds the refresh token revoked too.
    auto after = service->refresh_rejected(first);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, std::nullopt);
    EXPECT_EQ(requests("POST /idp/token"), 2u);
    EXPECT_EQ(service->current_session(), std::nullopt);
    EXPECT_EQ(store_->load().value(), std::nullopt);
    EXPECT_EQ(told, std::vector<bool>{false});
    // Nobody to drop any more: the hook is not called again.
    EXPECT_EQ(service->refresh_rejected(first).value(), std::nullopt);
    EXPECT_EQ(service->current_access_token().value(), std::nullopt);
    EXPECT_EQ(told, std::vector<bool>{false});
    service->on_session_dropped({});
}

TEST_F(RefServerSignIn, RotatedKeysAreFetchedOnceAndRefreshWorks) {
    auto service = make();
    ASSERT_TRUE(service->sign_in(curl()));
    const std::string first = **service->current_access_token();
    control("/__control/idp", R"({"rotateKeys":true,"algorithm":"EdDSA"})");
    auto next = service->refresh_rejected(first);
    ASSERT_TRUE(next && *next) << (next ? "" : next.error().message());
    EXPECT_NE(**next, first);
    EXPECT_EQ(status_of_me(**next), 200);
    EXPECT_EQ(requests("GET /idp/jwks"), 2u);
    // The same token again: another caller already refreshed.
    EXPECT_EQ(service->refresh_rejected(first).value(), *next);
}

// The server restarted at the same address on the same data folder: the key ids the service
// already holds still name the server's keys, so a running launcher signs in again.
TEST_F(RefServerSignIn, SignInAgainAfterTheServerRestarts) {
    auto service = make();
    ASSERT_TRUE(service->sign_in(curl()));
    const std::string base = server_->base_url();
    const std::string port = base.substr(base.rfind(':') + 1);
    server_->stop();
    auto again = core::testing::RefServerProcess::start(
        {"--data", (dir_ / "server").string(), "--port", port});
    ASSERT_TRUE(again) << again.error();
    server_ = std::make_unique<core::testing::RefServerProcess>(std::move(*again));
    ASSERT_EQ(server_->base_url(), base);
    auto person = service->sign_in(curl());
    ASSERT_TRUE(person) << person.error().message();
    EXPECT_EQ(person->name, "Alice Example");
}

TEST_F(RefServerSignIn, SignOutRevokesBothTokens) {
    auto service = make();
    ASSERT_TRUE(service->sign_in(curl()));
    const std::string token = **service->current_access_token();
    ASSERT_TRUE(service->sign_out());
    EXPECT_EQ(status_of_me(token), 401);
    const json::Value state = control("/__control/idp");
    std::vector<std::string> hints;
    for (const auto& r : state.find("revocations")->as_array()) {
        hints.emplace_back(r.find("hint")->as_string());
    }
    EXPECT_EQ(hints, (std::vector<std::string>{"refresh_token", "access_token"}));
    EXPECT_EQ(core::testing::folder_names(dir_ / "data"), std::vector<std::string>{});
}

// The provider's refresh tokens are single-use: a refresh whose tokens the full disk refused is
// held in memory (never refreshed again from the spent stored token) and stored once the disk
// takes it, by the service's own retries or at exit; a restart then is still signed in. A disk
// still full at exit is tried once more and reported, and the next start has only the spent
// token.
TEST_F(RefServerSignIn, ARefreshTheFullDiskRefusedIsStoredOnceItHasRoom) {
    using Store = std::function<std::expected<void, auth::AuthError>(auth::Auth&)>;
    // No call and no exit: the retries write it once the disk has room.
    const Store retried = [this](auth::Auth&) -> std::expected<void, auth::AuthError> {
        const std::optional<std::string> before = store_->load().value();
        if (!core::testing::eventually([&] { return store_->load().value() != before; })) {
            return std::unexpected(auth::AuthError::TokenStore{"not retried"});
        }
        return {};
    };
    const Store at_exit = [](auth::Auth& service) { return service.store_held_session(); };
    const auth::AuthError full(auth::AuthError::TokenStore{"No space left on device"});
    const struct {
        const char* name;
        bool room;  // freed before the store
        Store store;
        std::chrono::seconds retry_after;  // the first retry's pause; long: only the exit
    } cases[] = {
        {"retried", true, retried, 1s},
        {"exit", true, at_exit, 1h},
        {"exit-on-a-full-disk", false, at_exit, 1h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path data = dir_ / c.name;
        core::testing::SmallDisk disk(data, 256 * 1024, 0700);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        auth::AuthConfig config;
        config.held_retry_first = c.retry_after;
        auto service = make(config, false, data);
        ASSERT_TRUE(service->sign_in(curl()));
        const std::string signed_in = store_->load().value().value();
        const std::string first = **service->current_access_token();
        ASSERT_TRUE(disk.fill());

        const std::uint64_t posts = requests("POST /idp/token");
        auto refreshed = service->refresh_rejected(first);
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error(), full);
        EXPECT_EQ(store_->load().value(), signed_in);
        // The new tokens serve every later call; the spent refresh token is not sent again.
        auto held = service->current_access_token();
        ASSERT_TRUE(held && *held);
        EXPECT_NE(**held, first);
        EXPECT_EQ(status_of_me(**held), 200);
        EXPECT_EQ(service->refresh_rejected(first).value(), *held);
        EXPECT_EQ(requests("POST /idp/token"), posts + 1);
        EXPECT_EQ(service->current_session()->sub, "a11ce000-0000-4000-8000-000000000001");
        // A later refresh, the disk still full: its tokens take the held ones' place, and the
        // call is answered; only the refresh whose own tokens were refused failed.
        auto later = service->refresh_rejected(**held);
        ASSERT_TRUE(later && *later) << (later ? "signed out" : later.error().message());
        EXPECT_NE(**later, **held);
        EXPECT_EQ(requests("POST /idp/token"), posts + 2);
        EXPECT_EQ(store_->load().value(), signed_in);

        if (c.room) {
            disk.free();
        }
        auto stored = c.store(*service);
        if (c.room) {
            EXPECT_TRUE(stored) << stored.error();
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), full);
            EXPECT_EQ(store_->load().value(), signed_in);
        }
        service.reset();

        // The next start: a new service over what is stored refreshes with its refresh token.
        disk.free();
        auto restarted = make({}, true, data);
        const std::string stored_token = **restarted->current_access_token();
        EXPECT_EQ(stored_token, c.room ? **later : first);
        auto again = restarted->refresh_rejected(stored_token);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->has_value(), c.room);
        EXPECT_EQ(restarted->current_session().has_value(), c.room);
    }
}

}  // namespace

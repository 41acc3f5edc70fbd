// The sign-in service on a real Secret Service that stops answering: gnome-keyring in a private
// D-Bus session (testdata/with_keyring.sh, which names its pid), stopped with SIGSTOP, and the
// reference server's identity provider, whose refresh tokens are single-use.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "api/plain_client.h"
#include "auth/auth.h"
#include "auth/oidc.h"
#include "json/reader.h"
#include "testing/curl_browser.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Token = std::expected<std::optional<std::string>, auth::AuthError>;

// Every keychain call is bounded as the launcher bounds its own (5 s), but longer, so that a call
// that waits for the keychain stands apart from a slow machine by a wide margin.
constexpr auto keychain_bound = 20s;
// Each token call's own hang guard: one that waited for the keychain would take its whole bound.
constexpr auto call_guard = keychain_bound / 2;

// A token call and how long it took.
struct Answer {
    Token token;
    std::chrono::steady_clock::duration took;
};
Answer timed_token(auth::Auth& service) {
    const auto begun = std::chrono::steady_clock::now();
    Token token = service.current_access_token();
    return Answer{std::move(token), std::chrono::steady_clock::now() - begun};
}

// The keyring daemon of this run, or 0 outside with_keyring.sh.
pid_t keyring_pid() {
    const char* pid = std::getenv("TOVRIN_KEYRING_PID");
    return pid == nullptr ? 0 : static_cast<pid_t>(std::atoi(pid));
}

// Stops the keyring daemon; it answers again when this ends, whatever the test's outcome.
class StoppedKeyring {
  public:
    explicit StoppedKeyring(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    StoppedKeyring(const StoppedKeyring&) = delete;
    StoppedKeyring& operator=(const StoppedKeyring&) = delete;
    ~StoppedKeyring() { resume(); }
    void resume() { ::kill(pid_, SIGCONT); }

  private:
    pid_t pid_;
};

class HeldKeychain : public ::testing::Test {
  protected:
    void SetUp() override {
        if (keyring_pid() <= 0) {
            GTEST_SKIP() << "no Secret Service of this run (see testdata/with_keyring.sh)";
        }
        auto started =
            core::testing::RefServerProcess::start({"--data", (dir_.path() / "server").string()});
        ASSERT_TRUE(started) << started.error();
        server_ = std::make_unique<core::testing::RefServerProcess>(std::move(*started));
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        http_ = std::make_unique<net::HttpClient>(*api::build_plain_client(20s, false));
        curl_ = std::make_unique<core::testing::CurlBrowser>(server_->ca_file());
        auto keychain = auth::store::probe_keychain(
            [] { return auth::store::secret_service_entry(keychain_bound); });
        ASSERT_TRUE(keychain) << keychain.error();
        store_ = std::move(*keychain);
    }
    void TearDown() override { curl_.reset(); }

    std::shared_ptr<auth::Auth> make(std::optional<auth::Session> session = std::nullopt) {
        auth::AuthConfig config;
        config.issuer = server_->base_url() + "/idp";
        config.client_id = std::string(auth::placeholder_client_id);
        config.desktop_config_url = server_->base_url() + "/auth/desktop";
        return std::make_shared<auth::Auth>(
            auth::AuthParts{config, *api::build_plain_client(20s, false), store_, nullptr,
                            std::move(session), dir_.path() / "data"});
    }

    void control(const std::string& path, const std::string& body) {
        net::HttpRequest request{net::Method::post,
                                 server_->base_url() + path,
                                 {{"content-type", "application/json"}},
                                 body};
        ASSERT_TRUE(http_->send(request));
    }

    std::uint64_t token_posts() {
        net::HttpRequest request{
            net::Method::get, server_->base_url() + "/__control/stats", {}, std::nullopt};
        const json::Value stats = *json::parse(http_->send(request)->body);
        const json::Value* n = stats.find("requests")->find("POST /idp/token");
        return n == nullptr ? 0 : n->as_u64();
    }

    core::testing::TempDir dir_;
    std::unique_ptr<core::testing::RefServerProcess> server_;
    std::unique_ptr<net::HttpClient> http_;
    std::shared_ptr<auth::store::TokenStore> store_;
    std::unique_ptr<core::testing::CurlBrowser> curl_;
};

// With 30 s tokens every call refreshes, and each refresh spends the refresh token before.
// While the keychain does not answer, only the refresh whose tokens it could not take waits for
// the keychain's bound and fails; later calls, one after another and at once, are answered on
// new tokens without waiting for it. Once it answers again the newest session is stored, and
// the next start is signed in on it.
TEST_F(HeldKeychain, LaterCallsDoNotWaitForAKeychainThatStoppedAnswering) {
    control("/__control/idp", R"({"tokenLifetime":30})");
    auto service = make();
    ASSERT_TRUE(service->sign_in(curl_->opener()));
    const std::string signed_in = store_->load().value().value();

    StoppedKeyring stopped(keyring_pid());
    const std::uint64_t posts = token_posts();
    const Token refused = service->current_access_token();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "token-store");

    // Twelve refreshes, four one after another and eight at once, none waiting for the keychain.
    const auto answered = [](const Answer& answer, const std::string& which) {
        EXPECT_TRUE(answer.token && *answer.token)
            << which << ": " << (answer.token ? "signed out" : answer.token.error().message());
        EXPECT_LT(answer.took, call_guard) << which << " waited for the keychain";
    };
    for (int i = 0; i < 4; ++i) {
        answered(timed_token(*service), "call " + std::to_string(i + 1) + " of four in a row");
    }
    std::vector<std::future<Answer>> at_once;
    for (int i = 0; i < 8; ++i) {
        at_once.push_back(std::async(std::launch::async, [&] { return timed_token(*service); }));
    }
    for (std::size_t i = 0; i < at_once.size(); ++i) {
        answered(at_once[i].get(), "call " + std::to_string(i + 1) + " of eight at once");
    }
    EXPECT_EQ(token_posts(), posts + 13);
    EXPECT_TRUE(service->current_session());

    stopped.resume();
    // The exit's last try, after any retry under way, leaves the newest session stored.
    const auto kept = service->store_held_session();
    EXPECT_TRUE(kept) << kept.error();
    const std::string stored = store_->load().value().value();
    EXPECT_NE(stored, signed_in);
    service.reset();

    auto restarted = make(auth::Session::deserialize(stored).value());
    const Token next = restarted->current_access_token();
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(*next) << "the stored refresh token was spent";
    EXPECT_EQ(token_posts(), posts + 14);
}

}  // namespace

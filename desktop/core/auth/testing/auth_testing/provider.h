// For the sign-in service's tests and benchmarks: a small identity provider on the test HTTPS
// server, a browser stand-in that follows the redirect, and a clock the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "auth/clock.h"
#include "auth_testing/loopback_client.h"
#include "auth_testing/signer.h"
#include "net/url.h"
#include "testing/https_server.h"
#include "testing/manual_clock.h"

namespace auth_testing {

using namespace std::chrono_literals;
using auth::Auth;
using auth::AuthError;

constexpr std::int64_t start_secs = 1'700'000'000;

// The value of `name` in a form-encoded body.
std::optional<std::string> form_value(const std::string& body, std::string_view name);

// A small identity provider: discovery, key set, token endpoint with codes and refresh tokens,
// revocation, and the server's sign-in settings. Token answers can be scripted.
class Provider {
  public:
    Provider();

    std::string issuer() const { return server_.base_url(); }
    // Requests so far whose path is `path`.
    std::size_t count(std::string_view path) const;
    std::vector<core::testing::Request> requests() const { return server_.requests(); }

    // What the browser does at the authorization page: the provider remembers the code.
    std::string approve(const net::Url& authorize);

    std::string id_token(std::string_view sub, std::optional<std::string> nonce,
                         std::string_view name = "Ada") const;

    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> token_script;  // played before the normal answers
    std::string refresh_sub = "u1";
    std::string first_access_token = "at-1";
    std::optional<std::string> jwks_body;     // in place of the real key set
    std::optional<std::string> desktop_body;  // in place of the server's sign-in settings
    // The nonce of the code exchange's ID token: none for the one of the sign-in, an empty
    // inner value for a token without one.
    std::optional<std::optional<std::string>> nonce_override;
    std::atomic<int> discovery_failures{0};   // the next this many discoveries answer 500
    std::atomic<bool> with_revocation{true};  // the discovery names a revocation endpoint
    std::optional<std::int64_t> refresh_expires_in = 3600;
    bool refresh_with_id_token = false;
    std::atomic<bool> revocation_silent{false};
    std::atomic<bool> discovery_silent{false};  // the discovery document never comes meanwhile
    std::map<std::string, std::string> codes_;
    int codes_issued_ = 0;
    int refreshes_ = 0;

  private:
    void handle(const core::testing::Request& request, core::testing::Response& response);
    void token(const std::string& body, core::testing::Response& response);

    Signer signer_;
    core::testing::HttpsServer server_;  // last: it calls back into the members above
};

// Plays the browser: follows the redirect to the loopback listener with a plain HTTP GET.
std::string visit(std::uint16_t port, const std::string& target);

struct Browser {
    explicit Browser(Provider* p, bool a = true) : provider(p), answers(a) {}
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    ~Browser();

    // Records each address it is asked to open and, when it answers, approves the sign-in
    // and visits the redirect on a thread of its own.
    auth::BrowserOpener opener();

    Provider* provider = nullptr;
    bool answers = true;
    std::vector<std::string> opened;
    std::vector<std::thread> threads;
    std::mutex mutex;
};

}  // namespace auth_testing

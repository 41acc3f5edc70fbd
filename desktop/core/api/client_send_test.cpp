// The API client's request pipeline against a real server: headers and retries.
#include "api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/api_client.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using core::testing::make_client;
using core::testing::ScriptedServer;
using core::testing::UnusedLoopbackPort;
using std::chrono::nanoseconds;
using Waits = std::vector<nanoseconds>;

// A plain read without a body. Its address comes from the client under test, because each one has
// its own base.
ApiRequest get_request(const ApiClient& client, AuthMode auth = AuthMode::required,
                       bool retryable = true) {
    return ApiRequest{net::Method::get, client.url({"library"}), std::nullopt, retryable, auth};
}

TEST(ApiClientSend, SendsTheBearerTokenAndJsonHeaders) {
    // The first list holds answers given once each, in order; the second argument answers every
    // request after them. Here the list is empty.
    ScriptedServer server({}, {200, R"({"ok":true})"});
    auto kit = make_client(server.base_url());
    ASSERT_TRUE(kit.client);
    json::Object body;
    // b goes in before a, yet the expected body starts with a: the object writes its keys sorted.
    body.insert_or_assign("b", json::Value(2));
    body.insert_or_assign("a", json::Value("x"));
    auto answer =
        kit.client->send(ApiRequest{net::Method::post, kit.client->url({"playtime"}),
                                    json::Value(std::move(body)), true, AuthMode::required});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"ok":true})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/playtime");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "TovrinLauncher/0.1.0 (linux; x86_64)");
    EXPECT_EQ(requests[0].body, R"({"a":"x","b":2})");
}

// A 503 for every request leaves three attempts: the first and two retries. The waits are
// backoff(500ms, 0) = 500ms and backoff(500ms, 1) = 1s, and the last answer becomes the error
// without another wait.
TEST(ApiClientSend, RetriesTransientAnswersAfterHalfASecondAndOneSecond) {
    ScriptedServer server({}, {503, ""});
    auto kit = make_client(server.base_url());
    auto answer = kit.client->send(get_request(*kit.client));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              ApiCallError(ApiCallError::Server{503, "http-503", "The server answered 503."}));
    EXPECT_TRUE(answer.error().into_core().transient());
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(kit.sleeper->waits(), (Waits{500ms, 1s}));

    // 500 and 429 are retried too, and the wait keeps growing when the status changes between
    // attempts.
    ScriptedServer recovers({{500, ""}, {429, ""}}, {200, "{}"});
    auto kit2 = make_client(recovers.base_url());
    EXPECT_TRUE(kit2.client->send(get_request(*kit2.client)).has_value());
    EXPECT_EQ(recovers.requests().size(), 3u);
    EXPECT_EQ(kit2.sleeper->waits(), (Waits{500ms, 1s}));
}

// A Retry-After that can be read replaces the backoff. 10 seconds is still waited for; 11 ends the
// call at once, after one request and no wait. A date can't be read as seconds, so the normal
// 500ms applies, and 0 retries after a wait of zero.
TEST(ApiClientSend, HonoursRetryAfterUpToTenSeconds) {
    struct Case {
        const char* retry_after;
        std::size_t requests;
        Waits waits;
        bool ok;
    };
    const Case cases[] = {
        {"10", 2, {10s}, true},
        {"11", 1, {}, false},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 2, {500ms}, true},
        {"+3", 2, {3s}, true},
        {"0", 2, {0s}, true},
    };
    for (const auto& c : cases) {
        // The second attempt would succeed, so a failed answer means that the client gave up, not
        // that the server kept refusing.
        ScriptedServer server({{503, "", {{"Retry-After", c.retry_after}}}}, {200, "{}"});
        auto kit = make_client(server.base_url());
        auto answer = kit.client->send(get_request(*kit.client));
        EXPECT_EQ(answer.has_value(), c.ok) << c.retry_after;
        EXPECT_EQ(server.requests().size(), c.requests) << c.retry_after;
        EXPECT_EQ(kit.sleeper->waits(), c.waits) << c.retry_after;
    }
}

// A connection that fails is handled like a transient answer, with the same two waits. With
// retryable false the first failure is final.
TEST(ApiClientSend, RetriesFailedConnectionsOnlyWhenRetryable) {
    const UnusedLoopbackPort unused;
    auto kit = make_client(unused.base_url());
    auto answer = kit.client->send(get_request(*kit.client));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::Network{"can't connect"}));
    EXPECT_EQ(kit.sleeper->waits(), (Waits{500ms, 1s}));  // three attempts

    auto once = make_client(unused.base_url());
    auto single = once.client->send(get_request(*once.client, AuthMode::required, false));
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().code(), "network");
    EXPECT_TRUE(once.sleeper->waits().empty());
}

// The wait doubles until it reaches the largest duration. 10s is 10^10 ns; times 2^29 it still
// fits in 64 bits, times 2^30 it doesn't, so the waits from index 30 on are the maximum. The test
// can finish because its sleeper records the waits instead of sitting them out.
TEST(ApiClientSend, LongRetryChainsSaturateTheirWaitsInsteadOfOverflowing) {
    ApiConfig config;
    config.retry_backoff = 10s;
    config.max_retries = 40;
    const UnusedLoopbackPort unused;
    auto kit = make_client(unused.base_url(), config);
    auto answer = kit.client->send(get_request(*kit.client));
    EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::Network{"can't connect"}));
    auto waits = kit.sleeper->waits();
    // 40 retries, each after one wait, so 41 attempts in all.
    ASSERT_EQ(waits.size(), 40u);
    EXPECT_EQ(waits[0], 10s);
    EXPECT_EQ(waits[1], 20s);
    EXPECT_EQ(waits[39], nanoseconds::max());
}

// A Retry-After of 0 invites another try at once, but the request's own flag wins.
TEST(ApiClientSend, NeverRetriesARequestMarkedNotRetryable) {
    ScriptedServer server({}, {503, "", {{"Retry-After", "0"}}});
    auto kit = make_client(server.base_url());
    auto answer = kit.client->send(get_request(*kit.client, AuthMode::required, false));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), "http-503");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(kit.sleeper->waits().empty());
}

}  // namespace
}  // namespace api

// The API client's request pipeline against a real server: tokens, redirects, reading one
// record, one connection for many calls.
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
using std::chrono::nanoseconds;

// The token is required and the request retryable unless a test says otherwise.
ApiRequest get_request(const ApiClient& client, AuthMode auth = AuthMode::required,
                       bool retryable = true) {
    return ApiRequest{net::Method::get, client.url({"library"}), std::nullopt, retryable, auth};
}

// A 401 to a request that carried a token leads to one refresh and one more request. This is
// separate from the retries: it works without the retryable flag and adds no wait.
TEST(ApiClientSend, RefreshesExactlyOnceAfterA401) {
    {  // refreshed, resent once with the new token, even when not retryable
        ScriptedServer server({{401, ""}}, {200, "{}"});
        auto kit = make_client(server.base_url());
        auto answer = kit.client->send(get_request(*kit.client, AuthMode::required, false));
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-2");
        // The refresh is told which token was refused.
        EXPECT_EQ(kit.tokens->rejected(), std::vector<std::string>{"token-1"});
        EXPECT_TRUE(kit.sleeper->waits().empty());
    }
    {  // a second 401 ends the call
        // Every request gets a 401 here, so without the limit of one refresh the client would
        // never stop.
        ScriptedServer server({}, {401, ""});
        auto kit = make_client(server.base_url());
        auto answer = kit.client->send(get_request(*kit.client));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::NotSignedIn{}));
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(kit.tokens->rejected().size(), 1u);
    }
    {  // no token was sent: no refresh
        // If no token was sent, a 401 says nothing about the token, so there is nothing to
        // refresh. With AuthMode::none the token source isn't asked at all.
        ScriptedServer server({}, {401, ""});
        auto kit = make_client(server.base_url());
        auto answer = kit.client->send(get_request(*kit.client, AuthMode::none));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::NotSignedIn{}));
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
        EXPECT_TRUE(kit.tokens->rejected().empty());
        EXPECT_EQ(kit.tokens->access_calls, 0);
    }
    {  // a failing refresh ends a call that needs the token with the refresh's error
        ScriptedServer server({}, {401, ""});
        auto kit = make_client(server.base_url());
        // refreshed can hold a token, an empty optional when nobody is signed in, or an error. The
        // error is passed on as it is, and the request isn't sent again.
        kit.tokens->refreshed = std::unexpected(ApiCallError(ApiCallError::Auth{"Refused."}));
        auto answer = kit.client->send(get_request(*kit.client));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::Auth{"Refused."}));
        EXPECT_EQ(server.requests().size(), 1u);

        kit.tokens->refreshed = std::optional<std::string>();  // signed out meanwhile
        // The server still answers 401 and the refresh now finds nobody, so the call ends as
        // NotSignedIn without an error from the token source.
        auto signed_out = kit.client->send(get_request(*kit.client));
        EXPECT_EQ(signed_out.error(), ApiCallError(ApiCallError::NotSignedIn{}));
    }
}

// A call that needs a token gets it before it sends anything. An error from the token source is
// returned unchanged, and an empty answer becomes NotSignedIn. The server would have answered 200,
// so both failures come from the client.
TEST(ApiClientSend, RequiredTokenFailuresStopTheCallBeforeAnyRequest) {
    ScriptedServer server({}, {200, "{}"});
    auto kit = make_client(server.base_url());
    kit.tokens->access = std::unexpected(ApiCallError(ApiCallError::Network{"timed out"}));
    auto failed = kit.client->send(get_request(*kit.client));
    EXPECT_EQ(failed.error(), ApiCallError(ApiCallError::Network{"timed out"}));
    kit.tokens->access = std::optional<std::string>();
    auto nobody = kit.client->send(get_request(*kit.client));
    EXPECT_EQ(nobody.error(), ApiCallError(ApiCallError::NotSignedIn{}));
    EXPECT_TRUE(server.requests().empty());
}

// With an optional token, an error and an empty answer from the token source come to the same
// thing: the request goes out without an Authorization header.
TEST(ApiClientSend, OptionalTokenFailuresSendTheRequestWithoutAToken) {
    ScriptedServer server({}, {200, "{}"});
    auto kit = make_client(server.base_url());
    const core::testing::TokenAnswer failures[] = {
        std::unexpected(ApiCallError(ApiCallError::Network{"timed out"})),
        std::unexpected(ApiCallError(ApiCallError::Auth{"Refused."})),
        std::optional<std::string>(),
    };
    for (const auto& failure : failures) {
        kit.tokens->access = failure;
        EXPECT_TRUE(kit.client->send(get_request(*kit.client, AuthMode::optional)).has_value());
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_FALSE(request.has_header("Authorization"));
    }

    // The token is rejected and the refresh fails: the read goes on without a token.
    ScriptedServer rejecting({{401, ""}}, {200, "{}"});
    auto kit2 = make_client(rejecting.base_url());
    kit2.tokens->refreshed = std::unexpected(ApiCallError(ApiCallError::Network{"can't connect"}));
    EXPECT_TRUE(kit2.client->send(get_request(*kit2.client, AuthMode::optional)).has_value());
    auto sent = rejecting.requests();
    // The first request had a token, so its 401 still causes a refresh; when that fails, the
    // second request goes without one. With a required token the same failure would end the call.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
    EXPECT_FALSE(sent[1].has_header("Authorization"));
}

// Unlike fetch, send takes a redirect as a failed answer, so the request and its bearer token
// don't go on to the address in Location. A 302 isn't transient either, which leaves one request.
TEST(ApiClientSend, RedirectsAreNotFollowed) {
    ScriptedServer server({}, {302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}});
    auto kit = make_client(server.base_url());
    auto answer = kit.client->send(get_request(*kit.client));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              ApiCallError(ApiCallError::Server{302, "http-302", "The server answered 302."}));
    EXPECT_EQ(server.requests().size(), 1u);
}

// Both bodies start with the same record, but the second has an extra {} after it. That is
// refused, so a body with more than was asked for isn't quietly cut short.
TEST(ApiClientCall, ReadsExactlyOneRecord) {
    ScriptedServer server({{200, R"({"accepted":3})"}, {200, R"({"accepted":3} {})"}});
    auto kit = make_client(server.base_url());
    ApiRequest request{net::Method::get, kit.client->url({"x"}), std::nullopt, true,
                       AuthMode::none};
    auto good = kit.client->call<PlaytimeResponse>(request);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->accepted, 3u);
    auto trailing = kit.client->call<PlaytimeResponse>(request);
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().code(), "decode");
    // The message gives the place in the body where reading failed; the exact column is left open
    // here.
    EXPECT_NE(trailing.error().message().find("line 1 column"), std::string::npos)
        << trailing.error().message();
}

// The calls run one after another, so one connection is enough if each answer leaves it ready for
// the next call. A second accepted connection would mean that the client had dropped the first or
// passed it by.
TEST(ApiClientSend, AHundredCallsUseOneConnection) {
    ScriptedServer server({}, {200, "{}"});
    auto kit = make_client(server.base_url());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(kit.client->send(get_request(*kit.client)).has_value());
    }
    EXPECT_EQ(server.server().accepted_connections(), 1);
}

}  // namespace
}  // namespace api

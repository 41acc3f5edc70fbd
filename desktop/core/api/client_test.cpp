#include "api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/api_client.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using core::testing::DataSink;
using core::testing::make_client;
using core::testing::Request;
using core::testing::Response;
using core::testing::ScriptedAnswer;
using core::testing::ScriptedServer;
using core::testing::UnusedLoopbackPort;
using std::chrono::nanoseconds;
using Waits = std::vector<nanoseconds>;

ApiRequest get_request(const ApiClient& client, AuthMode auth = AuthMode::required,
                       bool retryable = true) {
    return ApiRequest{net::Method::get, client.url({"library"}), std::nullopt, retryable, auth};
}

// ---- construction and URLs ----

TEST(ApiClientCreate, RefusesBasesThatAreNotSecure) {
    struct Case {
        const char* base;
        bool allow_plain_http;
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.example.com", false, true},
        {"https://api.example.com/prefix/", false, true},
        {"http://localhost:8080", false, false},
        {"http://localhost:8080", true, true},
        {"http://api.example.com", true, false},
        {"https://user@api.example.com", false, false},
        {"not a url", false, false},
        {"ftp://api.example.com", true, false},
    };
    for (const auto& c : cases) {
        ApiConfig config;
        config.base_url = c.base;
        config.allow_plain_http = c.allow_plain_http;
        auto created = ApiClient::create(config, nullptr);
        EXPECT_EQ(created.has_value(), c.accepted) << c.base;
        if (!created) {
            EXPECT_EQ(
                created.error(),
                ApiCallError(ApiCallError::Network{"the server address must start with https://"}));
            EXPECT_EQ(created.error().into_core(),
                      (core::CoreError{"network",
                                       "Couldn't reach the Tovrin Launcher server (the server "
                                       "address must start with https://).",
                                       true}));
        }
    }
}

TEST(ApiClientUrl, AppendsEncodedSegmentsUnderTheBasePath) {
    auto plain = ApiClient::create({"https://api.example.com"}, nullptr).value();
    auto slashed = ApiClient::create({"https://api.example.com/"}, nullptr).value();
    auto prefixed = ApiClient::create({"https://api.example.com/prefix/"}, nullptr).value();
    EXPECT_EQ(plain->url({"games"}).serialize(), "https://api.example.com/api/v1/games");
    EXPECT_EQ(slashed->url({"games"}).serialize(), "https://api.example.com/api/v1/games");
    EXPECT_EQ(prefixed->url({"games", "x"}).serialize(),
              "https://api.example.com/prefix/api/v1/games/x");
    const std::pair<const char*, const char*> segments[] = {
        {"a/b", "a%2Fb"},       {"..", "%2E%2E"}, {".", "%2E"},      {"x?y=1", "x%3Fy=1"},
        {"x#frag", "x%23frag"}, {"50%", "50%25"}, {"a\\b", "a%5Cb"}, {"a b", "a%20b"},
    };
    for (const auto& [segment, encoded] : segments) {
        EXPECT_EQ(plain->url({"games", segment, "news"}).serialize(),
                  std::string("https://api.example.com/api/v1/games/") + encoded + "/news")
            << segment;
    }
}

TEST(WithQuery, AddsSortedFormEncodedPairsAndSkipsNulls) {
    auto client = ApiClient::create({"https://h"}, nullptr).value();
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{}).serialize(),
              "https://h/api/v1/games");
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{"c1", 20}).serialize(),
              "https://h/api/v1/games?cursor=c1&limit=20");
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{"a b+/=", std::nullopt}).serialize(),
              "https://h/api/v1/games?cursor=a+b%2B%2F%3D");
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{"", std::nullopt}).serialize(),
              "https://h/api/v1/games?cursor=");

    json::Object object;
    object.insert_or_assign("z", json::Value(true));
    object.insert_or_assign("a", json::Value());
    object.insert_or_assign("m", json::Value(1.5));
    EXPECT_EQ(with_query(client->url({"x"}), json::Value(std::move(object))).serialize(),
              "https://h/api/v1/x?m=1.5&z=true");
    EXPECT_EQ(with_query(client->url({"x"}), json::Value("text")).serialize(),
              "https://h/api/v1/x");
}

// ---- small rules ----

TEST(Backoff, DoublesAndSaturates) {
    EXPECT_EQ(backoff(500ms, 0), 500ms);
    EXPECT_EQ(backoff(500ms, 1), 1s);
    EXPECT_EQ(backoff(500ms, 31), 500ms * (std::int64_t{1} << 31));
    EXPECT_EQ(backoff(500ms, 32), 500ms * std::int64_t{0xFFFFFFFF});
    EXPECT_EQ(backoff(500ms, 4000), 500ms * std::int64_t{0xFFFFFFFF});
    EXPECT_EQ(backoff(10s, 40), nanoseconds::max());  // the product no longer fits
    EXPECT_EQ(backoff(nanoseconds::max(), 1), nanoseconds::max());
}

TEST(ParseRetryAfter, TakesWholeSecondsOnly) {
    struct Case {
        std::string value;
        std::optional<nanoseconds> wait;
    };
    const Case cases[] = {
        {"10", 10s},
        {"+10", 10s},
        {" \t7 ", 7s},
        {"0", 0s},
        {"18446744073709551615", nanoseconds::max()},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"10 s", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"1\x01", std::nullopt},
        {"1\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        net::ResponseHead head{503, {{"retry-after", c.value}}};
        EXPECT_EQ(parse_retry_after(head), c.wait) << c.value;
    }
    EXPECT_EQ(parse_retry_after(net::ResponseHead{503, {}}), std::nullopt);
}

TEST(ErrorFromStatus, ChecksConflictThenNotFoundThenServerBodyThenStatus) {
    const std::string revision =
        R"({"id":"r2","slot":"main","parentId":"r1","sha256":"ab","size":3,"deviceName":"pc","createdAt":"2024-01-01T00:00:00.000Z"})";
    const std::string conflict =
        R"({"error":{"code":"save-conflict","message":"moved on"},"conflict":{"head":)" + revision +
        "}}";
    const std::string conflict_without_head =
        R"({"error":{"code":"save-conflict","message":"moved on"}})";
    const std::string other_409 = R"({"error":{"code":"slot-locked","message":"Locked."}})";
    const std::string refusal = R"({"error":{"code":"bad-slug","message":"That's no game."}})";

    const ApiCallError expected_conflict = ApiCallError(ApiCallError::SaveConflict{SaveConflictHead{
        SaveRevision{"r2", "main", "r1", "ab", 3, "pc", "2024-01-01T00:00:00.000Z"}}});
    EXPECT_EQ(error_from_status(409, conflict), expected_conflict);
    EXPECT_EQ(error_from_status(409, conflict_without_head),
              ApiCallError(ApiCallError::Server{409, "save-conflict", "moved on"}));
    EXPECT_EQ(error_from_status(409, other_409),
              ApiCallError(ApiCallError::Server{409, "slot-locked", "Locked."}));
    EXPECT_EQ(error_from_status(409, ""),
              ApiCallError(ApiCallError::Server{409, "http-409", "The server answered 409."}));
    EXPECT_EQ(error_from_status(404, refusal), ApiCallError(ApiCallError::NotFound{}));
    EXPECT_EQ(error_from_status(400, refusal),
              ApiCallError(ApiCallError::Server{400, "bad-slug", "That's no game."}));
    EXPECT_EQ(error_from_status(502, "<html>"),
              ApiCallError(ApiCallError::Server{502, "http-502", "The server answered 502."}));
}

TEST(ApiCallErrorTest, CodesSentencesAndTransience) {
    struct Case {
        ApiCallError error;
        core::CoreError core;
    };
    const Case cases[] = {
        {ApiCallError::NotSignedIn{}, {"not-signed-in", "You're not signed in.", false}},
        {ApiCallError::NotFound{}, {"not-found", "Not found.", false}},
        {ApiCallError::Network{"timed out"},
         {"network", "Couldn't reach the Tovrin Launcher server (timed out).", true}},
        {ApiCallError::Server{400, "bad-slug", "That's no game."},
         {"bad-slug", "That's no game.", false}},
        {ApiCallError::Server{429, "http-429", "The server answered 429."},
         {"http-429", "The server answered 429.", true}},
        {ApiCallError::Server{499, "x", "y"}, {"x", "y", false}},
        {ApiCallError::Server{500, "x", "y"}, {"x", "y", true}},
        {ApiCallError::SaveConflict{},
         {"save-conflict", "The save on the server changed since this computer last synced it.",
          false}},
        {ApiCallError::Decode{"too large"},
         {"decode", "The server's answer is unreadable (too large).", false}},
        {ApiCallError::Auth{"Tovrin ID refused: nope."},
         {"auth", "Tovrin ID refused: nope.", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.into_core(), c.core) << c.core.code();
        EXPECT_EQ(c.error.code(), c.core.code());
        EXPECT_EQ(c.error.message(), c.core.message());
    }
}

// ---- the request pipeline against a real server ----

TEST(ApiClientSend, SendsTheBearerTokenAndJsonHeaders) {
    ScriptedServer server({}, {200, R"({"ok":true})"});
    auto kit = make_client(server.base_url());
    ASSERT_TRUE(kit.client);
    json::Object body;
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

    ScriptedServer recovers({{500, ""}, {429, ""}}, {200, "{}"});
    auto kit2 = make_client(recovers.base_url());
    EXPECT_TRUE(kit2.client->send(get_request(*kit2.client)).has_value());
    EXPECT_EQ(recovers.requests().size(), 3u);
    EXPECT_EQ(kit2.sleeper->waits(), (Waits{500ms, 1s}));
}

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
        ScriptedServer server({{503, "", {{"Retry-After", c.retry_after}}}}, {200, "{}"});
        auto kit = make_client(server.base_url());
        auto answer = kit.client->send(get_request(*kit.client));
        EXPECT_EQ(answer.has_value(), c.ok) << c.retry_after;
        EXPECT_EQ(server.requests().size(), c.requests) << c.retry_after;
        EXPECT_EQ(kit.sleeper->waits(), c.waits) << c.retry_after;
    }
}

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

TEST(ApiClientSend, LongRetryChainsSaturateTheirWaitsInsteadOfOverflowing) {
    ApiConfig config;
    config.retry_backoff = 10s;
    config.max_retries = 40;
    const UnusedLoopbackPort unused;
    auto kit = make_client(unused.base_url(), config);
    auto answer = kit.client->send(get_request(*kit.client));
    EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::Network{"can't connect"}));
    auto waits = kit.sleeper->waits();
    ASSERT_EQ(waits.size(), 40u);
    EXPECT_EQ(waits[0], 10s);
    EXPECT_EQ(waits[1], 20s);
    EXPECT_EQ(waits[39], nanoseconds::max());
}

TEST(ApiClientSend, NeverRetriesARequestMarkedNotRetryable) {
    ScriptedServer server({}, {503, "", {{"Retry-After", "0"}}});
    auto kit = make_client(server.base_url());
    auto answer = kit.client->send(get_request(*kit.client, AuthMode::required, false));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), "http-503");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(kit.sleeper->waits().empty());
}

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
        EXPECT_EQ(kit.tokens->rejected(), std::vector<std::string>{"token-1"});
        EXPECT_TRUE(kit.sleeper->waits().empty());
    }
    {  // a second 401 ends the call
        ScriptedServer server({}, {401, ""});
        auto kit = make_client(server.base_url());
        auto answer = kit.client->send(get_request(*kit.client));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::NotSignedIn{}));
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(kit.tokens->rejected().size(), 1u);
    }
    {  // no token was sent: no refresh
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
        kit.tokens->refreshed = std::unexpected(ApiCallError(ApiCallError::Auth{"Refused."}));
        auto answer = kit.client->send(get_request(*kit.client));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ApiCallError(ApiCallError::Auth{"Refused."}));
        EXPECT_EQ(server.requests().size(), 1u);

        kit.tokens->refreshed = std::optional<std::string>();  // signed out meanwhile
        auto signed_out = kit.client->send(get_request(*kit.client));
        EXPECT_EQ(signed_out.error(), ApiCallError(ApiCallError::NotSignedIn{}));
    }
}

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
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
    EXPECT_FALSE(sent[1].has_header("Authorization"));
}

TEST(ApiClientSend, RedirectsAreNotFollowed) {
    ScriptedServer server({}, {302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}});
    auto kit = make_client(server.base_url());
    auto answer = kit.client->send(get_request(*kit.client));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              ApiCallError(ApiCallError::Server{302, "http-302", "The server answered 302."}));
    EXPECT_EQ(server.requests().size(), 1u);
}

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
    EXPECT_NE(trailing.error().message().find("line 1 column"), std::string::npos)
        << trailing.error().message();
}

TEST(ApiClientSend, AHundredCallsUseOneConnection) {
    ScriptedServer server({}, {200, "{}"});
    auto kit = make_client(server.base_url());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(kit.client->send(get_request(*kit.client)).has_value());
    }
    EXPECT_EQ(server.server().accepted_connections(), 1);
}

// ---- fetch ----

TEST(ApiClientFetch, KeepsToTheSizeLimit) {
    constexpr std::size_t limit = 1000;
    core::testing::HttpsServer server([](const Request& request, Response& response) {
        const std::size_t size = request.path.ends_with("/over") ? limit + 1 : limit;
        if (request.path.starts_with("/streamed")) {
            response.set_chunked_content_provider(
                "application/octet-stream", [size](std::size_t, DataSink& sink) {
                    std::string piece(100, 's');
                    for (std::size_t sent = 0; sent < size; sent += piece.size()) {
                        sink.write(piece.data(), std::min(piece.size(), size - sent));
                    }
                    sink.done();
                    return true;
                });
        } else {
            response.set_content(std::string(size, 'b'), "image/png");
        }
    });
    auto kit = make_client(server.base_url());
    auto exact = kit.client->fetch(server.base_url() + "/announced/exact?sig=1", limit);
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    EXPECT_EQ(exact->body.size(), limit);
    EXPECT_EQ(exact->content_type, "image/png");

    auto over = kit.client->fetch(server.base_url() + "/announced/over", limit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), ApiCallError(ApiCallError::Decode{"too large"}));

    auto streamed = kit.client->fetch(server.base_url() + "/streamed/exact", limit);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
    EXPECT_EQ(streamed->body.size(), limit);

    auto streamed_over = kit.client->fetch(server.base_url() + "/streamed/over", limit);
    ASSERT_FALSE(streamed_over.has_value());
    EXPECT_EQ(streamed_over.error(), ApiCallError(ApiCallError::Decode{"too large"}));

    for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.has_header("Authorization"));
    }
    EXPECT_EQ(kit.tokens->access_calls, 0);
}

TEST(ApiClientFetch, RefusesInsecureLinksAndMapsRefusalsWithoutRetrying) {
    ScriptedServer server({{404, R"({"error":{"code":"gone","message":"Gone."}})"},
                           {500, R"({"error":{"code":"oops","message":"Oops."}})"}});
    auto kit = make_client(server.base_url());
    const std::string port = std::to_string(server.server().port());
    for (const std::string& link :
         {"http://127.0.0.1:" + port + "/x", "https://user:pw@127.0.0.1:" + port + "/x",
          std::string("file:///etc/hostname"), std::string("/relative")}) {
        EXPECT_EQ(kit.client->fetch(link, 100).error(), ApiCallError(ApiCallError::NotFound{}))
            << link;
    }
    EXPECT_TRUE(server.requests().empty());

    EXPECT_EQ(kit.client->fetch(server.base_url() + "/a", 100).error(),
              ApiCallError(ApiCallError::NotFound{}));
    EXPECT_EQ(kit.client->fetch(server.base_url() + "/b", 100).error(),
              ApiCallError(ApiCallError::Server{500, "http-500", "The server answered 500."}));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(kit.sleeper->waits().empty());
}

TEST(ApiClientFetch, FollowsUpToThreeHttpsRedirects) {
    core::testing::HttpsServer* self = nullptr;
    core::testing::HttpsServer server([&self](const Request& request, Response& response) {
        if (request.path.starts_with("/hop/")) {
            int left = std::stoi(request.path.substr(5));
            response.set_redirect(
                self->base_url() + (left == 0 ? "/file" : "/hop/" + std::to_string(left - 1)), 302);
        } else {
            response.set_content("content", "text/plain");
        }
    });
    self = &server;
    auto kit = make_client(server.base_url());
    auto three = kit.client->fetch(server.base_url() + "/hop/2", 100);
    ASSERT_TRUE(three.has_value()) << three.error().message();
    EXPECT_EQ(three->body, "content");
    auto four = kit.client->fetch(server.base_url() + "/hop/3?sig=SECRET", 100);
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error().code(), "network");
    EXPECT_EQ(four.error().message().find("SECRET"), std::string::npos);
    EXPECT_EQ(four.error().message().find("127.0.0.1"), std::string::npos);
}

TEST(ApiClientFetch, TransportFailuresCarryNoPartOfTheLink) {
    auto kit = make_client("https://127.0.0.1:1");
    const UnusedLoopbackPort unused;
    const std::string link = unused.base_url() + "/chunk?X-Signature=SECRET";
    auto failed = kit.client->fetch(link, 100);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), ApiCallError(ApiCallError::Network{"can't connect"}));
    EXPECT_TRUE(kit.sleeper->waits().empty());
}

}  // namespace
}  // namespace api

/*
 * Runs the operations of ApiClient against a scripted server and checks the requests that arrive
 * and the records or errors that come back. One table pairs each operation with its expected
 * request, and two tests walk it: one with a working token, one with a failing token provider. The
 * remaining tests cover answer decoding, the chunk-link limit, retries without a server and save
 * conflicts. Each test starts its server or reserves its port first, because the client is built
 * from that base address.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "testing/api_client.h"

namespace api {
namespace {

using core::testing::make_client;
using core::testing::ScriptedServer;

// One call and the request it must produce. The rows fill the fields by position, so a new or
// moved field means changing every row.
struct EndpointCase {
    const char* operation;
    // Throws the call's result away: the table tests judge an operation only by what reached the
    // server.
    std::function<void(const ApiClient&)> invoke;
    const char* method;
    // Path and query exactly as sent, so percent-encoding and the sorted order of query keys are
    // compared too.
    const char* target;
    const char* body;  // compact JSON with sorted keys; "" for none
    // Decides what the failing-token test expects: `optional` still sends, anything else must send
    // nothing.
    AuthMode auth;
    bool retryable;
};

// At namespace scope so that the captureless lambdas of the table can use it.
const std::vector<std::string> two_digests{"aa", "bb"};

// An operation is covered by both table tests once it has a row here. Some arguments are awkward
// on purpose: "a/b", "slot 1" and ".." must each stay one path segment, as a%2Fb, slot%201 and
// %2E%2E. The method does not settle the last column: chunk_urls and report_playtime are POSTs
// that are retried, while claim and the two upload steps are not.
std::vector<EndpointCase> endpoint_table() {
    using enum AuthMode;
    return {
        {"games", [](const ApiClient& c) { (void)c.games({}); }, "GET", "/api/v1/games", "",
         optional, true},
        {"games page",
         [](const ApiClient& c) {
             (void)c.games({"c1", 20});
         },
         "GET", "/api/v1/games?cursor=c1&limit=20", "", optional, true},
        {"game", [](const ApiClient& c) { (void)c.game("celeste"); }, "GET",
         "/api/v1/games/celeste", "", optional, true},
        {"news",
         [](const ApiClient& c) {
             (void)c.news("celeste", {std::nullopt, 5});
         },
         "GET", "/api/v1/games/celeste/news?limit=5", "", optional, true},
        {"me", [](const ApiClient& c) { (void)c.me(); }, "GET", "/api/v1/me", "", required, true},
        {"library", [](const ApiClient& c) { (void)c.library(); }, "GET", "/api/v1/library", "",
         required, true},
        {"claim", [](const ApiClient& c) { (void)c.claim("a/b"); }, "POST",
         "/api/v1/games/a%2Fb/claim", "", required, false},
        {"current_build",
         [](const ApiClient& c) {
             (void)c.current_build("celeste", contracts::Platform::linux_x64,
                                   contracts::GameChannel::stable);
         },
         "GET", "/api/v1/games/celeste/builds/current?channel=stable&platform=linux-x64", "",
         required, true},
        {"chunk_urls", [](const ApiClient& c) { (void)c.chunk_urls("b1", two_digests); }, "POST",
         "/api/v1/builds/b1/chunk-urls", R"({"sha256s":["aa","bb"]})", required, true},
        {"report_playtime",
         [](const ApiClient& c) {
             (void)c.report_playtime(
                 {{{"s1", "g1", "2024-01-01T00:00:00.000Z", "2024-01-01T01:00:00.000Z", "d1"}}});
         },
         "POST", "/api/v1/playtime",
         R"({"sessions":[{"deviceId":"d1","endedAt":"2024-01-01T01:00:00.000Z","gameId":"g1","id":"s1","startedAt":"2024-01-01T00:00:00.000Z"}]})",
         required, true},
        {"save_slots", [](const ApiClient& c) { (void)c.save_slots("celeste"); }, "GET",
         "/api/v1/games/celeste/saves", "", required, true},
        {"start_save_upload",
         [](const ApiClient& c) {
             (void)c.start_save_upload("celeste", "slot 1", {std::nullopt, "ab", 5, "pc"});
         },
         "POST", "/api/v1/games/celeste/saves/slot%201/uploads",
         R"({"baseRevisionId":null,"deviceName":"pc","sha256":"ab","size":5})", required, false},
        {"commit_save_upload",
         [](const ApiClient& c) { (void)c.commit_save_upload("celeste", "main", "r1"); }, "POST",
         "/api/v1/games/celeste/saves/main/revisions/r1/commit", "", required, false},
        {"save_revision_url",
         [](const ApiClient& c) { (void)c.save_revision_url("celeste", "..", "r1"); }, "GET",
         "/api/v1/games/celeste/saves/%2E%2E/revisions/r1/url", "", required, true},
    };
}

// Every answer is a transient refusal to be retried at once, so the number of requests shows
// whether the operation is retried.
core::testing::ScriptedAnswer always_busy() {
    // A 401 would not do here, since it brings a token refresh and so a request that is no retry.
    return {503, "", {{"Retry-After", "0"}}};
}

TEST(Endpoints, SendMethodPathQueryBodyTokenAndRetryAsTheTableSays) {
    for (const auto& c : endpoint_table()) {
        SCOPED_TRACE(c.operation);
        // A new server for each row, so the request count starts at zero. The script is empty,
        // which leaves the busy answer for every request.
        ScriptedServer server({}, always_busy());
        auto kit = make_client(server.base_url());
        c.invoke(*kit.client);
        auto requests = server.requests();
        // A retried operation makes the first attempt and two retries, 3 requests. This must be an
        // ASSERT because the lines below read requests[0]; a failure also ends the loop, leaving
        // later rows unchecked.
        ASSERT_EQ(requests.size(), c.retryable ? 3u : 1u);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(requests[0].body, c.body);
        // `*c.body` is the first character, which is the terminating zero for "", so a row without
        // a body expects no content type.
        EXPECT_EQ(requests[0].header("Content-Type"), *c.body ? "application/json" : "");
        // Holds for every row because none uses AuthMode::none.
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    }
}

TEST(Endpoints, OnlyCatalogueReadsGoOnWhenTheTokenCannotBeHad) {
    for (const auto& c : endpoint_table()) {
        SCOPED_TRACE(c.operation);
        ScriptedServer server({}, always_busy());
        auto kit = make_client(server.base_url());
        // Set before the call, so the client meets the failure when it asks for its token. An
        // optional row drops the error and goes on; a required row ends with it.
        kit.tokens->access = std::unexpected(ApiCallError(ApiCallError::Auth{"Refused."}));
        c.invoke(*kit.client);
        auto requests = server.requests();
        if (c.auth == AuthMode::optional) {
            ASSERT_FALSE(requests.empty());
            EXPECT_FALSE(requests[0].has_header("Authorization"));
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

TEST(Endpoints, ReadTheirAnswerRecords) {
    // The answers are used up in order, so the calls below must keep the order of this script.
    ScriptedServer server({
        {200, R"({"items":[],"nextCursor":"n2"})"},
        {200, R"({"accepted":2})"},
        {200, R"({"urls":{"aa":"https://cdn/aa"},"expiresAt":"2024-01-01T00:00:00.000Z"})"},
        {200,
         R"({"buildId":"b1","version":"1.0.0","manifest":{"v":1,"kid":"k","purpose":"build-manifest","payload":"e30","sig":"AA"}})"},
        {200, R"({"buildId":"b1"})"},
    });
    auto kit = make_client(server.base_url());
    auto page = kit.client->news("celeste", {});
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->nextCursor, std::optional<std::string>("n2"));
    auto playtime = kit.client->report_playtime({});
    ASSERT_TRUE(playtime.has_value());
    EXPECT_EQ(playtime->accepted, 2u);
    auto links = kit.client->chunk_urls("b1", two_digests);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->urls.at("aa"), "https://cdn/aa");
    auto build = kit.client->current_build("celeste", contracts::Platform::linux_x64,
                                           contracts::GameChannel::beta);
    ASSERT_TRUE(build.has_value());
    EXPECT_EQ(build->buildId, "b1");
    EXPECT_EQ(build->manifest.purpose, "build-manifest");
    // Takes the fifth answer, which has a buildId but neither version nor manifest: a 200 with an
    // incomplete record is a Decode error.
    auto unreadable = kit.client->current_build("celeste", contracts::Platform::linux_x64,
                                                contracts::GameChannel::beta);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().is<ApiCallError::Decode>()) << unreadable.error().message();
}

TEST(Endpoints, AskForAtMost256ChunkLinksPerCall) {
    ScriptedServer server({}, {200, R"({"urls":{},"expiresAt":"2024-01-01T00:00:00.000Z"})"});
    auto kit = make_client(server.base_url());
    // The digests are all equal, so the limit counts entries, not distinct values. The answer's
    // empty `urls` still makes a successful call.
    const std::vector<std::string> full(256, std::string(64, 'a'));
    EXPECT_TRUE(kit.client->chunk_urls("b1", full).has_value());
    EXPECT_EQ(server.requests().size(), 1u);

    const std::vector<std::string> too_many(257, std::string(64, 'a'));
    auto refused = kit.client->chunk_urls("b1", too_many);
    ASSERT_FALSE(refused.has_value());
    // Status 0 marks a refusal made by the client itself, with 256 filled into the sentence's
    // {limit}.
    EXPECT_EQ(refused.error(), ApiCallError(ApiCallError::Server{
                                   0, "too-many-chunks", "at most 256 chunk links per call"}));
    // Still the one request of the full call, so the 257 digests were refused before sending.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Endpoints, ClaimIsNotRepeatedButLibraryIsTriedThreeTimes) {
    // Nothing answers on this port, so there are no requests to count; the sleeper's recorded
    // waits show the retries instead.
    const core::testing::UnusedLoopbackPort unused;
    auto kit = make_client(unused.base_url());
    EXPECT_EQ(kit.client->claim("celeste").error().code(), "network");
    EXPECT_TRUE(kit.sleeper->waits().empty());
    EXPECT_EQ(kit.client->library().error().code(), "network");
    // Two waits lie between three attempts. Both belong to library, as claim left the list empty.
    EXPECT_EQ(kit.sleeper->waits().size(), 2u);
}

TEST(Endpoints, SaveConflictsReachTheCaller) {
    // The body carries both an error record and the conflict's head, and the conflict must win
    // over the plain Server error.
    const std::string conflict =
        R"({"error":{"code":"save-conflict","message":"x"},"conflict":{"head":{"id":"r9","slot":"main","sha256":"ab","size":1,"deviceName":"pc","createdAt":"2024-01-01T00:00:00.000Z"}}})";
    ScriptedServer server({}, {409, conflict});
    auto kit = make_client(server.base_url());
    auto started = kit.client->start_save_upload("celeste", "main", {});
    ASSERT_FALSE(started.has_value());
    // The kind is checked, not just the code, because a Server error would pass on the same
    // "save-conflict" code from the body.
    const auto* found = started.error().get_if<ApiCallError::SaveConflict>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->conflict.head.id, "r9");
    auto committed = kit.client->commit_save_upload("celeste", "main", "r1");
    EXPECT_EQ(committed.error().code(), "save-conflict");
}

}  // namespace
}  // namespace api

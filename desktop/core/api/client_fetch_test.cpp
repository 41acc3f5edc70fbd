// The API client's plain fetches: size limits, insecure links, redirects.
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
using core::testing::ScriptedServer;
using core::testing::UnusedLoopbackPort;
using std::chrono::nanoseconds;

// A body of exactly the limit passes and one byte more fails, both when the length is announced
// and when the body comes in chunks. The path picks the case: its start chooses the framing, its
// end the size.
TEST(ApiClientFetch, KeepsToTheSizeLimit) {
    constexpr std::size_t limit = 1000;
    core::testing::HttpsServer server([](const Request& request, Response& response) {
        const std::size_t size = request.path.ends_with("/over") ? limit + 1 : limit;
        if (request.path.starts_with("/streamed")) {
            response.set_chunked_content_provider(
                "application/octet-stream", [size](std::size_t, DataSink& sink) {
                    std::string piece(100, 's');
                    // Pieces of 100 bytes, the last one cut to what is left: a size of 1001 gives
                    // ten full pieces and then a single byte.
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

    // Links given to fetch go out without the bearer token, since they may lead to other hosts.
    // The zero access calls show that the token source isn't even asked.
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
        // A refused link gives the same error as a missing file, whatever is wrong with it: plain
        // http, a user name in the link, another scheme or no host.
        EXPECT_EQ(kit.client->fetch(link, 100).error(), ApiCallError(ApiCallError::NotFound{}))
            << link;
    }
    EXPECT_TRUE(server.requests().empty());

    EXPECT_EQ(kit.client->fetch(server.base_url() + "/a", 100).error(),
              ApiCallError(ApiCallError::NotFound{}));
    // The code and message in the body, oops, are ignored: fetch reports the status alone, where
    // error_from_status would take them from such a body.
    EXPECT_EQ(kit.client->fetch(server.base_url() + "/b", 100).error(),
              ApiCallError(ApiCallError::Server{500, "http-500", "The server answered 500."}));
    // One request for each of the two links. A 500 counts as transient, yet fetch neither waits
    // nor tries again.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(kit.sleeper->waits().empty());
}

// Each hop is one redirect: /hop/2 goes to /hop/1, /hop/0 and /file, which makes three and passes.
// /hop/3 needs a fourth and fails.
TEST(ApiClientFetch, FollowsUpToThreeHttpsRedirects) {
    // The handler needs the server's own address, which exists only once the server is built. The
    // pointer has to be set before the first fetch, or the handler would follow a null pointer.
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
    // The query can hold a signature, so neither it nor the host may turn up in the error's text.
    EXPECT_EQ(four.error().message().find("SECRET"), std::string::npos);
    EXPECT_EQ(four.error().message().find("127.0.0.1"), std::string::npos);
}

TEST(ApiClientFetch, TransportFailuresCarryNoPartOfTheLink) {
    auto kit = make_client("https://127.0.0.1:1");
    const UnusedLoopbackPort unused;
    const std::string link = unused.base_url() + "/chunk?X-Signature=SECRET";
    auto failed = kit.client->fetch(link, 100);
    ASSERT_FALSE(failed.has_value());
    // The whole error is compared, so its detail is exactly this fixed phrase, with no room for
    // the port or the signature.
    EXPECT_EQ(failed.error(), ApiCallError(ApiCallError::Network{"can't connect"}));
    EXPECT_TRUE(kit.sleeper->waits().empty());
}

}  // namespace
}  // namespace api

/*
 * Sends real requests through HttpClient to HTTPS servers that each test starts on this machine,
 * then checks both the answer the client hands back and, in several tests, what the server
 * recorded. The fixture sets up trust in the test CA first, because a client reads its CA file
 * when it is built. Tests change one option at a time on HttpClientOptions and build a new client
 * from it, as options are fixed at build. Where the body itself matters less than how it arrives,
 * small readers passed to perform() count pieces, stop at the head or request a stop.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/https_server.h"
#include "testing/test_pki.h"

namespace net {
namespace {

using core::testing::DataSink;
using core::testing::HttpsServer;
using core::testing::Request;
using core::testing::Response;

class HttpClientTest : public ::testing::Test {
  protected:
    // Runs before each test, so every client built in a test body already finds the test CA.
    void SetUp() override { core::testing::trust_test_ca(); }

    // The client is moved out because HttpClient has only move operations. Each call builds a
    // separate client with its own connection pool.
    static HttpClient client(HttpClientOptions options = {}) {
        auto built = HttpClient::build(options);
        EXPECT_TRUE(built.has_value());
        return std::move(*built);
    }
};

TEST_F(HttpClientTest, SendsTheRequestAndReadsTheWholeAnswer) {
    HttpsServer server([](const Request& request, Response& response) {
        response.status = request.method == "POST" ? 201 : 200;
        // The blanks around the value are there to be stripped: the client must give back
        // "padded".
        response.set_header("X-Reply", "  padded  ");
        response.set_content("body of " + request.method, "text/plain");
    });
    HttpClient http = client();

    auto got = http.send(
        {Method::get, server.base_url() + "/a/b?x=1", {{"accept", "application/json"}}, {}});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->head.status, 200);
    EXPECT_EQ(got->body, "body of GET");
    // The names are looked up in two different cases, neither of them the lower-case form the head
    // stores, to show that find() ignores case.
    ASSERT_NE(got->head.find("X-REPLY"), nullptr);
    EXPECT_EQ(*got->head.find("x-reply"), "padded");
    // "body of GET" is 11 bytes.
    EXPECT_EQ(got->head.content_length(), 11u);

    auto posted = http.send({Method::post,
                             server.base_url() + "/p",
                             {{"content-type", "application/json"}},
                             std::string(R"({"a":1})")});
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->head.status, 201);
    // A POST with no body at all, unlike an empty JSON text. It must still announce a length of 0,
    // which is checked on the recorded request below.
    auto empty_post = http.send({Method::post, server.base_url() + "/claim", {}, {}});
    ASSERT_TRUE(empty_post.has_value());

    // The calls ran one after another, so index 0 is the GET, 1 the JSON POST and 2 the POST
    // without a body.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/a/b?x=1");
    EXPECT_EQ(requests[0].header("User-Agent"), "TovrinLauncher/0.1.0 (linux; x86_64)");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"a":1})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[1].has_header("Expect"));
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "");
    // libcurl gives a POST a form Content-Type of its own unless told otherwise; the caller set
    // none, so none may be sent.
    EXPECT_FALSE(requests[2].has_header("Content-Type"));
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
}

TEST_F(HttpClientTest, AHundredCallsShareOneTlsConnection) {
    HttpsServer server(
        [](const Request&, Response& response) { response.set_content("ok", "text/plain"); });
    HttpClient http = client();
    for (int i = 0; i < 100; ++i) {
        auto got = http.send({Method::get, server.base_url() + "/n/" + std::to_string(i), {}, {}});
        ASSERT_TRUE(got.has_value()) << got.error().message();
    }
    EXPECT_EQ(server.request_count(), 100u);
    // Each answer is read to its end before the next call, so the same connection can go back to
    // the pool and serve all 100 requests.
    EXPECT_EQ(server.accepted_connections(), 1);
}

TEST_F(HttpClientTest, RedirectsAreReturnedOrFollowedWithinTheLimitOverHttpsOnly) {
    // The handler needs the server's own address, which exists only once the server is
    // constructed. The pointer is filled in right after that and before the first request.
    HttpsServer* self = nullptr;
    HttpsServer server([&self](const Request& request, Response& response) {
        const std::string& path = request.path;
        if (path.starts_with("/hop/")) {
            // A path /hop/N takes N + 1 redirects: /hop/2 goes to /hop/1, then /hop/0, then
            // /final.
            int left = std::stoi(path.substr(5));
            std::string next = left == 0 ? "/final" : "/hop/" + std::to_string(left - 1);
            // The query is a marker: the test searches the error text for it to prove that a
            // redirect's address does not leak there.
            response.set_redirect(self->base_url() + next + "?sig=SECRET", 302);
            response.set_content("moved along", "text/plain");  // never part of the answer
        } else if (path == "/to-http") {
            response.set_redirect("http://127.0.0.1:" + std::to_string(self->port()) + "/final",
                                  302);
        } else {
            response.set_content("final", "text/plain");
        }
    });
    self = &server;

    HttpClient none = client();
    // With the default of no redirects, the 302 is an ordinary answer and not a failure.
    auto kept = none.send({Method::get, server.base_url() + "/hop/0", {}, {}});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->head.status, 302);
    ASSERT_NE(kept->head.find("location"), nullptr);

    HttpClientOptions following;
    following.max_redirects = 3;
    HttpClient three = client(following);
    // Three redirects, exactly the limit.
    auto followed = three.send({Method::get, server.base_url() + "/hop/2", {}, {}});
    ASSERT_TRUE(followed.has_value()) << followed.error().message();
    EXPECT_EQ(followed->head.status, 200);
    EXPECT_EQ(followed->body, "final");

    // Four redirects, one over the limit, so the call fails instead of returning the last 302.
    auto too_many = three.send({Method::get, server.base_url() + "/hop/3", {}, {}});
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().message().find("SECRET"), std::string::npos);

    following.allow_plain_http = true;  // even then, a redirect must stay on https
    HttpClient lenient = client(following);
    auto to_http = lenient.send({Method::get, server.base_url() + "/to-http", {}, {}});
    ASSERT_FALSE(to_http.has_value());
    EXPECT_EQ(to_http.error().message(), "Unsupported protocol");
}

TEST_F(HttpClientTest, OnlyHttpsUnlessPlainHttpIsAllowed) {
    HttpClient http = client();
    // Gives a port where nothing listens. A refused scheme and a refused connection then have
    // different texts, which tells whether the client tried to connect at all.
    const core::testing::UnusedLoopbackPort unused;
    const int port = unused.port();
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(port) + "/?sig=SECRET",
          std::string("ftp://127.0.0.1/x"), std::string("file:///etc/hostname")}) {
        auto got = http.send({Method::get, url, {}, {}});
        ASSERT_FALSE(got.has_value()) << url;
        EXPECT_EQ(got.error().message(), "Unsupported protocol") << url;
    }
    HttpClientOptions lenient;
    lenient.allow_plain_http = true;
    auto refused = client(lenient).send(
        {Method::get, "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "can't connect");  // tried, nothing listens
    // Plain http stays on the loopback names even when it is allowed (these addresses would
    // still reach this machine, should the check ever fail).
    const std::string at_port = ":" + std::to_string(port) + "/";
    // The first two hosts are not on the list of loopback names. The third is, but a user name in
    // front of it rules it out too.
    for (const std::string& url : {"http://127.0.0.2" + at_port, "http://0.0.0.0" + at_port,
                                   "http://user@127.0.0.1" + at_port}) {
        auto elsewhere = client(lenient).send({Method::get, url, {}, {}});
        ASSERT_FALSE(elsewhere.has_value()) << url;
        EXPECT_EQ(elsewhere.error().message(), "Unsupported protocol") << url;
    }
}

TEST_F(HttpClientTest, TransportFailuresGiveShortTextsWithoutTheUrl) {
    const core::testing::UnusedLoopbackPort unused;
    const int port = unused.port();
    auto refused = client().send(
        {Method::get, "https://127.0.0.1:" + std::to_string(port) + "/x?sig=SECRET", {}, {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().connect_failed());
    EXPECT_EQ(refused.error().message(), "can't connect");

    HttpsServer slow([](const Request&, Response& response) {
        // Far longer than the 100 ms total limit set below, so the client gives up before the
        // answer starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        response.set_content("late", "text/plain");
    });
    HttpClientOptions quick;
    quick.total_timeout = std::chrono::milliseconds(100);
    auto timed_out = client(quick).send({Method::get, slow.base_url() + "/?sig=SECRET", {}, {}});
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message(), "timed out");

    // A code without a short text of its own falls back to libcurl's wording, which depends on the
    // code alone and so can't contain a URL.
    EXPECT_EQ(HttpFailure{56}.message(), "Failure when receiving data from the peer");
}

TEST_F(HttpClientTest, CertificatesAreCheckedAgainstTheTrustedAuthorities) {
    HttpsServer server(
        [](const Request&, Response& response) { response.set_content("ok", "text/plain"); });
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);  // not the test CA
    // This client is built after the variable changed, so it trusts the system bundle and refuses
    // the test server's certificate.
    auto untrusted = client().send({Method::get, server.base_url() + "/", {}, {}});
    // Trust is restored before the assertions, since a failing ASSERT leaves the test at once and
    // the environment belongs to the whole process.
    core::testing::trust_test_ca();
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().message(), "can't connect");
    // The handshake fails before any request is written, so the server must have seen none.
    EXPECT_EQ(server.request_count(), 0u);

    auto trusted = client().send({Method::get, server.base_url() + "/", {}, {}});
    ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
    auto by_name = client().send(
        {Method::get, "https://localhost:" + std::to_string(server.port()) + "/", {}, {}});
    EXPECT_TRUE(by_name.has_value());
}

// Ends the exchange as soon as the head arrives. It still counts body bytes, so that a piece
// delivered after the refusal would show up.
class StopAtHead final : public ResponseReader {
  public:
    bool on_head(const ResponseHead& head) override {
        status = head.status;
        return false;
    }
    bool on_body(std::string_view piece) override {
        body_bytes += piece.size();
        return true;
    }
    int status = 0;
    std::size_t body_bytes = 0;
};

TEST_F(HttpClientTest, AReaderCanEndTheExchangeAtTheHead) {
    HttpsServer server([](const Request&, Response& response) {
        response.status = 503;
        // 1 MiB, so there is a sizeable body left to skip when the reader stops.
        response.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    StopAtHead reader;
    auto result = client().perform({Method::get, server.base_url() + "/", {}, {}}, reader);
    // An exchange ended by its reader counts as success, and the 503 is not a transport failure
    // either.
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(reader.status, 503);
    EXPECT_EQ(reader.body_bytes, 0u);
}

// Accepts everything but keeps only sizes, so large bodies need no memory here. It is left open
// for StoppingReader to derive from.
class CountingReader : public ResponseReader {
  public:
    bool on_head(const ResponseHead& head) override {
        status = head.status;
        return true;
    }
    bool on_body(std::string_view piece) override {
        largest_piece = std::max(largest_piece, piece.size());
        bytes += piece.size();
        return true;
    }
    int status = 0;
    std::size_t bytes = 0;
    std::size_t largest_piece = 0;
};

TEST_F(HttpClientTest, BodyPiecesStayWithinTheGivenSizeAndTheAgentIsTheCallersOwn) {
    HttpsServer server([](const Request&, Response& response) {
        // 3 MiB is 3,145,728 bytes, which takes at least 48 pieces of 65,536 bytes.
        response.set_content(std::string(3 << 20, 'x'), "application/octet-stream");
    });
    HttpClientOptions options;
    options.body_piece_size = 65536;
    options.user_agent = "tovrin-launcher/0.1.0";
    options.total_timeout.reset();
    CountingReader reader;
    ASSERT_TRUE(client(options).perform({Method::get, server.base_url() + "/", {}, {}}, reader));
    EXPECT_EQ(reader.bytes, 3u << 20);
    EXPECT_LE(reader.largest_piece, 65536u);

    options.user_agent = "";
    ASSERT_TRUE(client(options).send({Method::get, server.base_url() + "/", {}, {}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("User-Agent"), "tovrin-launcher/0.1.0");
    EXPECT_FALSE(requests[1].has_header("User-Agent"));
}

TEST_F(HttpClientTest, TheHeadMustComeInTimeButTheBodyMayTakeLonger) {
    HttpsServer late_head([](const Request&, Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        response.set_content("late", "text/plain");
    });
    HttpClientOptions options;
    // Without a total limit, only the head limit can end this call.
    options.total_timeout.reset();
    options.head_timeout = std::chrono::milliseconds(200);
    auto timed_out = client(options).send({Method::get, late_head.base_url() + "/", {}, {}});
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message(), "timed out");

    // A body that trickles in after a prompt head is not limited.
    HttpsServer slow_body([](const Request&, Response& response) {
        // The provider is called again until it reports done. Offsets 0, 1 and 2 each wait 400 ms
        // and write one byte; offset 3 ends the body. That makes "xxx" after about 1.2 s, well
        // past the 200 ms head limit.
        response.set_chunked_content_provider("text/plain", [](size_t offset, DataSink& sink) {
            if (offset >= 3) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            sink.write("x", 1);
            return true;
        });
    });
    auto slow = client(options).send({Method::get, slow_body.base_url() + "/", {}, {}});
    ASSERT_TRUE(slow.has_value()) << slow.error().message();
    EXPECT_EQ(slow->body, "xxx");
}

TEST_F(HttpClientTest, AStopTokenEndsTheExchange) {
    // Lets the endless body finish. Declared before the server, so it outlives the handler that
    // refers to it.
    std::atomic<bool> release = false;
    HttpsServer server([&release](const Request&, Response& response) {
        response.set_chunked_content_provider("text/plain", [&release](size_t, DataSink& sink) {
            if (release) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sink.write("x", 1);
            return true;
        });
    });
    HttpClientOptions options;
    // The body never ends by itself and no total limit applies, so the stop has to be what ends
    // the exchange.
    options.total_timeout.reset();
    std::stop_source stop;
    // Stopped once the body is flowing, however long the machine took to get there.
    struct StoppingReader final : CountingReader {
        explicit StoppingReader(std::stop_source& s) : stop(s) {}
        // Requests the stop but still returns true through the base class. Returning false would
        // end the exchange as a success, and the test could not tell that apart from a
        // cancellation.
        bool on_body(std::string_view piece) override {
            stop.request_stop();
            return CountingReader::on_body(piece);
        }
        std::stop_source& stop;
    } reader(stop);
    auto got = client(options).perform({Method::get, server.base_url() + "/", {}, {}}, reader,
                                       stop.get_token());
    // Set before the assertions, so the server's provider can finish even when one of them leaves
    // the test early.
    release = true;
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().cancelled());
    EXPECT_EQ(got.error().message(), "cancelled");
    // The head had arrived before the stop, so this was an exchange in progress and not one
    // refused at the start.
    EXPECT_EQ(reader.status, 200);
}

}  // namespace
}  // namespace net

// One client shared by many threads, in a suite of its own so the ThreadSanitizer build runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "testing/https_server.h"
#include "testing/test_pki.h"

namespace net {
namespace {

using core::testing::HttpsServer;
using core::testing::Request;
using core::testing::Response;

TEST(ConcurrencyHttpClient, ManyThreadsShareOneClient) {
    core::testing::trust_test_ca();
    HttpsServer server([](const Request& request, Response& response) {
        response.set_content(request.path, "text/plain");
    });
    auto built = HttpClient::build({});
    ASSERT_TRUE(built.has_value());
    const HttpClient& http = *built;
    std::atomic<int> good = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
                    auto got = http.send({Method::get, server.base_url() + path, {}, {}});
                    if (got && got->body == path) {
                        ++good;
                    }
                }
            });
        }
    }
    EXPECT_EQ(good, 160);
    EXPECT_LE(server.accepted_connections(), 8);  // connections are pooled, not made per call
}

}  // namespace
}  // namespace net

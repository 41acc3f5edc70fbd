#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace auth_testing;
using auth::Auth;
using auth::AuthError;

class ConcurrencyAuth : public AuthTest {};

TEST_F(ConcurrencyAuth, ExpiredTokenRefreshesOnceFor32Threads) {
    auto service = make(session(start_secs - 1));
    std::vector<std::future<std::expected<std::optional<std::string>, api::ApiCallError>>> calls;
    for (int i = 0; i < 32; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return service->access_token(); }));
    }
    for (auto& call : calls) {
        EXPECT_EQ(call.get().value(), std::optional<std::string>("at-2"));
    }
    EXPECT_EQ(provider.count("/token"), 1u);
}

}  // namespace

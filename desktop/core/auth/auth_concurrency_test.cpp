/*
 * Runs the sign-in service from several threads at once to pin down what may wait for what. Each
 * test starts an operation on its own thread, lets the fixture's provider stall it or count its
 * requests, then acts from a second thread and checks both outcomes. Where the provider or a timer
 * is stalled, the result of a timed wait is kept in a bool and the stall is lifted before the
 * assertion. A failed ASSERT leaves the test body, and the destructor of a std::async future then
 * blocks until its thread ends, so the order matters.
 */
#include <gtest/gtest.h>

#include <future>

#include "auth_fixture.h"
#include "testing/eventually.h"

namespace {

using namespace std::chrono_literals;
using namespace auth_testing;
using auth::Auth;
using auth::AuthError;

class ConcurrencyAuth : public AuthTest {};

// The session expired one second before the fixture's clock, so every caller finds the token
// stale. One caller makes the request and the others must take its result: 32 answers of "at-2",
// but a single POST to /token.
TEST_F(ConcurrencyAuth, ExpiredTokenRefreshesOnceFor32Threads) {
    auto service = make(session(start_secs - 1));
    std::vector<std::future<std::expected<std::optional<std::string>, api::ApiCallError>>> calls;
    for (int i = 0; i < 32; ++i) {
        // The explicit async policy matters: a deferred call would run inside get(), one after
        // another, and the callers would never compete.
        calls.push_back(std::async(std::launch::async, [&] { return service->access_token(); }));
    }
    for (auto& call : calls) {
        EXPECT_EQ(call.get().value(), std::optional<std::string>("at-2"));
    }
    EXPECT_EQ(provider.count("/token"), 1u);
}

// A revocation bound that ends only when its work ends or the test opens it.
struct HeldTimer final : auth::clock::Timer {
    std::promise<void> open;
    // Built from `open`, so it must stay declared after it.
    std::shared_future<void> opened = open.get_future().share();

    // Ignores the duration it is given: true means the work ended, false that the test opened the
    // timer. With neither, it keeps polling every 10 ms, so a test using it must open it or let
    // the work finish.
    bool wait(std::future<void>& work, std::chrono::nanoseconds) const override {
        while (work.wait_for(10ms) != std::future_status::ready) {
            if (opened.wait_for(0s) == std::future_status::ready) {
                return false;
            }
        }
        return true;
    }
};

// Whatever is waiting on the provider's discovery document (a sign-in, a refresh) is left
// behind: sign-out ends at its own bound, and what was in flight ends without a session.
TEST_F(ConcurrencyAuth, SignOutDoesNotWaitForRequestsInFlight) {
    for (const bool signing_in : {true, false}) {
        SCOPED_TRACE(signing_in ? "sign-in" : "refresh");
        auth::AuthConfig config;
        config.revoke_timeout = 300ms;
        const auto expired = session(start_secs - 1);
        // Saved as well as handed to the service, so that the last check of the round can see
        // sign-out delete the stored copy.
        ASSERT_TRUE(store->save(expired.serialize()));
        auto service = make(expired, config);
        // Both rounds share one provider, so the wait below compares with the count at the start
        // of the round rather than with zero.
        const std::size_t discoveries = provider.count("/.well-known/openid-configuration");
        provider.discovery_silent = true;
        Browser browser{&provider, false};
        auto in_flight = std::async(std::launch::async, [&]() -> std::optional<AuthError> {
            if (signing_in) {
                auto person = service->sign_in(browser.opener());
                return person ? std::nullopt : std::optional(person.error());
            }
            auto token = service->current_access_token();
            // A refresh cut off by sign-out may end as an error or as success without a token;
            // only a real token is wrong.
            EXPECT_TRUE(!token || !*token) << "a refresh outlived the sign-out";
            return token ? std::nullopt : std::optional(token.error());
        });
        // Sign-out must start only once the discovery request has reached the provider, or nothing
        // would be in flight.
        ASSERT_TRUE(core::testing::eventually(
            [&] { return provider.count("/.well-known/openid-configuration") > discoveries; }));
        auto signing_out = std::async(std::launch::async, [&] { return service->sign_out(); });
        // The bound is 300 ms; 15 s leaves room for a slow machine and still tells a bounded wait
        // from an endless one.
        const bool out_in_time = signing_out.wait_for(15s) == std::future_status::ready;
        provider.discovery_silent = false;
        ASSERT_TRUE(out_in_time) << "sign-out waited for the discovery in flight";
        EXPECT_TRUE(signing_out.get());
        const auto outcome = in_flight.get();
        if (signing_in) {
            // Discovery comes before the browser step, so a sign-in cancelled here has opened no
            // page.
            EXPECT_EQ(outcome, AuthError(AuthError::Cancelled{}));
            EXPECT_TRUE(browser.opened.empty());
        }
        EXPECT_EQ(service->current_session(), std::nullopt);
        EXPECT_FALSE(store->load().value());
    }
}

// The revocation's requests are made with the session lock released: an API call during a
// sign-out finds nobody signed in at once.
TEST_F(ConcurrencyAuth, NoProviderRequestUnderTheSessionLock) {
    auto timer = std::make_shared<HeldTimer>();
    auto http = api::build_plain_client(20s, false);
    auth::AuthConfig config;
    config.issuer = provider.issuer();
    config.client_id = "launcher";
    // Assembled by hand because the fixture's make() has no way to pass a revocation timer.
    auth::AuthParts parts{config, std::move(*http), store, clock, session(), dir.path()};
    parts.revoke_timer = timer;
    auto service = std::make_shared<Auth>(std::move(parts));
    provider.revocation_silent = true;
    auto signing_out = std::async(std::launch::async, [&] { return service->sign_out(); });
    ASSERT_TRUE(core::testing::eventually([&] { return provider.count("/revoke") > 0; }));
    auto token = std::async(std::launch::async, [&] { return service->access_token(); });
    const bool answered = token.wait_for(10s) == std::future_status::ready;
    // Both holds are released before the assertion: the timer ends sign-out's wait, and the
    // provider answers again.
    timer->open.set_value();
    provider.revocation_silent = false;
    ASSERT_TRUE(answered) << "the token waited for the revocation";
    // Success holding an empty optional means nobody is signed in, which is different from an
    // error.
    EXPECT_EQ(token.get().value(), std::optional<std::string>());
    EXPECT_TRUE(signing_out.get());
}

// At exit a waiting sign-in ends as cancelled, and a sign-in that starts then opens nothing.
TEST_F(ConcurrencyAuth, ExitCancelsTheSignIn) {
    std::stop_source exit;
    auto http = api::build_plain_client(20s, false);
    auth::AuthConfig config;
    config.issuer = provider.issuer();
    config.client_id = "launcher";
    auth::AuthParts parts{config, std::move(*http), store, clock, std::nullopt, dir.path()};
    parts.stop = exit.get_token();
    Auth service(std::move(parts));
    Browser silent{&provider, false};
    auto waiting = std::async(std::launch::async, [&] { return service.sign_in(silent.opener()); });
    // The sign-in thread fills `opened` while this one polls, hence the browser's mutex. Waiting
    // for the page puts the stop in the middle of the browser wait, not before it.
    ASSERT_TRUE(core::testing::eventually([&] {
        std::lock_guard lock(silent.mutex);
        return !silent.opened.empty();
    }));
    exit.request_stop();
    ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), AuthError(AuthError::Cancelled{}));
    Browser later{&provider};
    EXPECT_EQ(service.sign_in(later.opener()).error(), AuthError(AuthError::Cancelled{}));
    EXPECT_TRUE(later.opened.empty());
}

}  // namespace

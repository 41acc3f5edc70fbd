#include <gtest/gtest.h>

#include "auth/loopback.h"
#include "auth_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace auth_testing;
using auth::Auth;
using auth::AuthError;

// One full sign-in, followed from the returned person through the stored session to the requests
// that reached the provider. A second sign-in on the same service then shows which documents are
// kept.
TEST_F(AuthTest, SignInStoresTheSessionAndFetchesDocumentsOnce) {
    auto service = make();
    Browser browser{&provider};
    auto person = service->sign_in(browser.opener());
    ASSERT_TRUE(person) << person.error().message();
    EXPECT_EQ(*person, (api::Person{"u1", "Ada", "ada@example.com"}));
    // The expiry is absolute: the clock stands at start_secs and the token lives 3600 seconds, so
    // start_secs + 3600 is stored.
    EXPECT_EQ(stored(), (auth::Session{*person, "launcher", "rt-1", "at-1", start_secs + 3600}));
    EXPECT_EQ(service->current_session(), person);
    EXPECT_EQ(provider.count("/auth/desktop"), 1u);
    EXPECT_EQ(provider.count("/.well-known/openid-configuration"), 1u);
    EXPECT_EQ(provider.count("/jwks"), 1u);
    EXPECT_EQ(provider.count("/token"), 1u);

    // The authorization address: the server's scopes, the redirect form-encoded.
    auto url = *net::parse_url(browser.opened.at(0));
    EXPECT_EQ(auth::loopback::query_param(url, "scope"), "openid email");
    EXPECT_EQ(auth::loopback::query_param(url, "code_challenge_method"), "S256");
    EXPECT_NE(browser.opened[0].find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    // The code exchange carries the verifier whose challenge was sent.
    for (const auto& request : provider.requests()) {
        if (request.target == "/token") {
            // The provider sees only the hash at first and the verifier later, so hashing the
            // posted verifier again must give the challenge from the opened address. A mismatch
            // would mean that two different secrets were used in one sign-in.
            EXPECT_EQ(auth::oidc::code_challenge(*form_value(request.body, "code_verifier")),
                      auth::loopback::query_param(url, "code_challenge"));
            EXPECT_EQ(request.header("accept"), "application/json");
        }
    }

    // The same service signs in again, and the discovery document and key set counts stay at 1
    // because both are reused from the first round.
    ASSERT_TRUE(service->sign_in(browser.opener()));
    EXPECT_EQ(provider.count("/.well-known/openid-configuration"), 1u);
    EXPECT_EQ(provider.count("/jwks"), 1u);
}

// Only one sign-in can wait at a time. The first runs on its own thread with a browser that opens
// the address but never answers, so it is still waiting when the second one starts.
TEST_F(AuthTest, ANewSignInCancelsTheWaitingOne) {
    auto service = make();
    Browser silent{&provider, false};
    auto first = std::async(std::launch::async, [&] { return service->sign_in(silent.opener()); });
    // Starting the second sign-in before the first has opened its address could swap their roles,
    // so the test polls until the address is recorded. The lock is taken anew on each pass and
    // released at its end, which lets the opener get in and write.
    while (true) {
        std::lock_guard lock(silent.mutex);
        if (!silent.opened.empty()) {
            break;
        }
    }
    Browser browser{&provider};
    EXPECT_TRUE(service->sign_in(browser.opener()));
    // get() also joins the first thread, so the first sign-in has ended before the browser objects
    // it refers to go away.
    EXPECT_EQ(first.get().error(), AuthError(AuthError::Cancelled{}));
}

// A waiting sign-in ends in two ways without an answer, by cancel_sign_in from another thread or
// by its own timeout, and each has its own error.
TEST_F(AuthTest, CancelAndTimeoutCloseTheListener) {
    auto cancelled = make();
    cancelled->cancel_sign_in();  // nothing pending: nothing happens
    Browser silent{&provider, false};
    auto waiting =
        std::async(std::launch::async, [&] { return cancelled->sign_in(silent.opener()); });
    // A cancel sent before the sign-in is pending would do nothing, as the call above shows, and
    // the sign-in would then wait on. Hence the wait for the opened address.
    while (true) {
        std::lock_guard lock(silent.mutex);
        if (!silent.opened.empty()) {
            break;
        }
    }
    cancelled->cancel_sign_in();
    EXPECT_EQ(waiting.get().error(), AuthError(AuthError::Cancelled{}));

    auth::AuthConfig short_wait;
    // Short enough to keep the test quick; the idle browser never answers, so the whole 200 ms run
    // out.
    short_wait.sign_in_timeout = 200ms;
    auto timed = make(std::nullopt, short_wait);
    Browser idle{&provider, false};
    EXPECT_EQ(timed->sign_in(idle.opener()).error(), AuthError(AuthError::Timeout{}));
    // The listener's port is known only from the redirect address inside the opened one, so it is
    // parsed out of there. A refused connection on that port proves that the listener is gone, and
    // the code and state in the visit are never looked at.
    auto redirect = *net::parse_url(
        *auth::loopback::query_param(*net::parse_url(idle.opened.at(0)), "redirect_uri"));
    EXPECT_EQ(visit(*redirect.port, "/callback?code=x&state=y"), "(refused)");
    EXPECT_FALSE(store->load().value());
}

// The random source is the last of the parts, and here it reports failure. The sign-in must stop
// before the browser opens, since without random numbers there is no state or verifier to send.
TEST_F(AuthTest, FailingRandomSourceEndsTheSignIn) {
    auto http = api::build_plain_client(20s, false);
    auth::AuthConfig config;
    config.issuer = provider.issuer();
    config.client_id = "launcher";
    Auth service(auth::AuthParts{config, std::move(*http), store, clock, std::nullopt, std::nullopt,
                                 [](std::span<std::uint8_t>) { return false; }});
    Browser browser{&provider};
    EXPECT_EQ(
        service.sign_in(browser.opener()).error(),
        AuthError(AuthError::Config{"Couldn't make the sign-in secrets: no random numbers."}));
    EXPECT_TRUE(browser.opened.empty());
}

// Each row is one answer of the token endpoint and the error it must become. A 400 is a refusal,
// with the OAuth error code and description as its text when the body can be read and the bare
// status otherwise. A 502 or 503 counts as a network failure. A 200 still fails when the ID token
// is absent or the access token is not a string.
TEST_F(AuthTest, TokenAnswersAndTheEarlierSessionStays) {
    struct Case {
        int status;
        std::string body;
        AuthError error;
    } cases[] = {
        {400, R"({"error":"invalid_grant"})", AuthError::TokenRefused{"invalid_grant"}},
        {400, R"({"error":"invalid_request","error_description":"bad verifier"})",
         AuthError::TokenRefused{"invalid_request (bad verifier)"}},
        {400, "<html>no</html>", AuthError::TokenRefused{"Tovrin ID answered 400"}},
        {502, "<html>bad gateway</html>", AuthError::Network{"Tovrin ID answered 502"}},
        {503, "", AuthError::Network{"Tovrin ID answered 503"}},
        {200, R"({"access_token":"a"})", AuthError::IdToken{"there is none"}},
        {200, R"({"access_token":7})", AuthError::TokenRefused{"an unreadable token answer"}},
    };
    // The session is put both in the store and in the service, because a failed sign-in must leave
    // both copies as they were.
    ASSERT_TRUE(store->save(session().serialize()));
    auto service = make(session());
    for (const auto& c : cases) {
        {
            std::lock_guard lock(provider.mutex_);
            // One scripted answer per case, set under the provider's mutex because requests are
            // served while the test runs.
            provider.token_script = {{c.status, c.body}};
        }
        Browser browser{&provider};
        EXPECT_EQ(service->sign_in(browser.opener()).error(), c.error) << c.body;
        EXPECT_EQ(stored(), session());
        EXPECT_EQ(service->current_session(), session().person);
    }
}

// Key sets that are not a set, hold an unusable key or are empty each end the sign-in with their
// own error. The request counts add up over the test: one for the failed fetch, one for the short
// key, then two for the empty set, which makes 4.
TEST_F(AuthTest, HostileKeySetsEndInTheirErrors) {
    auto service = make();
    provider.jwks_body = "[1,2]";
    Browser first(&provider);
    EXPECT_EQ(service->sign_in(first.opener()).error(),
              AuthError(AuthError::Issuer{"an unreadable answer"}));
    // A failed fetch left the cache empty: the next one fetches; a key whose modulus is too
    // short is a candidate that never verifies.
    provider.jwks_body = R"({"keys":[{"kty":"RSA","kid":"rsa","n":"AQAB","e":"AQAB"}]})";
    Browser second(&provider);
    EXPECT_EQ(service->sign_in(second.opener()).error(),
              AuthError(AuthError::IdToken{"the ID token's signature does not verify"}));
    // The cached set holds a candidate, so no refetch; an empty set is fetched twice.
    EXPECT_EQ(provider.count("/jwks"), 2u);
    provider.jwks_body = R"({"keys":[]})";
    // A new service starts with no cached keys; the earlier one would go on using the set with the
    // short key.
    auto fresh = make();
    Browser third(&provider);
    EXPECT_EQ(fresh->sign_in(third.opener()).error(),
              AuthError(AuthError::IdToken{"no key in the issuer's key set matches the ID token"}));
    EXPECT_EQ(provider.count("/jwks"), 4u);
    EXPECT_FALSE(store->load().value());
}

// Two ways to lack a client id: neither an id nor a settings address is given, or the address is
// given and answers 404. Both are reported as configuration errors.
TEST_F(AuthTest, ServerSettingsErrors) {
    auto http = api::build_plain_client(20s, false);
    auth::AuthConfig none;
    none.issuer = provider.issuer();
    Auth no_address(
        auth::AuthParts{none, std::move(*http), store, clock, std::nullopt, std::nullopt});
    Browser browser{&provider};
    EXPECT_EQ(no_address.sign_in(browser.opener()).error(),
              AuthError(AuthError::Config{"Sign-in isn't set up: no Tovrin ID client id."}));

    auth::AuthConfig wrong_issuer;
    wrong_issuer.desktop_config_url = provider.issuer() + "/nowhere";
    auto http2 = api::build_plain_client(20s, false);
    wrong_issuer.issuer = provider.issuer();
    Auth missing(
        auth::AuthParts{wrong_issuer, std::move(*http2), store, clock, std::nullopt, std::nullopt});
    EXPECT_EQ(
        missing.sign_in(browser.opener()).error(),
        AuthError(AuthError::Config{"Sign-in isn't set up on the server yet (it answered 404)."}));
    // Neither service got as far as discovery, so the settings are settled before the provider's
    // own documents are asked for.
    EXPECT_EQ(provider.count("/.well-known/openid-configuration"), 0u);
}

// The limit applies to the whole serialized session, not to the token alone, and 2000 bytes still
// fit.
TEST_F(AuthTest, StoredTextDropsTheAccessTokenAbove2000Bytes) {
    auto with_token_of = [](std::size_t size) {
        auto s = session();
        s.accessToken = std::string(size, 'a');
        return s;
    };
    // Size of the session with an empty token. Each 'a' adds exactly one byte, as it needs no JSON
    // escape, so a token of 2000 - base characters gives a text of 2000 bytes and one more
    // character gives 2001.
    const std::size_t base = with_token_of(0).serialize().size();
    const auto exact = with_token_of(2000 - base);
    EXPECT_EQ(auth::stored_session_text(exact), exact.serialize());
    const auto over = with_token_of(2001 - base);
    ASSERT_EQ(over.serialize().size(), 2001u);
    auto shorter = over;
    // The expiry goes together with the token, because it says nothing once the token is gone.
    shorter.accessToken.reset();
    shorter.accessExpiresAt.reset();
    EXPECT_EQ(auth::stored_session_text(over), shorter.serialize());
}

// The same limit seen through a real sign-in. What is stored may lose the access token, but the
// running service keeps it and still hands it out.
TEST_F(AuthTest, ALongSessionIsStoredWithoutItsAccessToken) {
    auto service = make();
    // Must match what the sign-in will store in all but the token, down to the digits of the
    // expiry, or the computed token length would miss the 2000 byte edge.
    const std::string base = auth::Session{api::Person{"u1", "Ada", "ada@example.com"}, "launcher",
                                           "rt-1", "", start_secs + 3600}
                                 .serialize();
    for (std::size_t total : {2000u, 2001u}) {
        provider.first_access_token = std::string(total - base.size(), 't');
        Browser browser(&provider);
        ASSERT_TRUE(service->sign_in(browser.opener()));
        const auto kept = stored();
        EXPECT_EQ(kept.accessToken.has_value(), total == 2000) << total;
        EXPECT_EQ(kept.accessExpiresAt.has_value(), total == 2000) << total;
        EXPECT_EQ(kept.refreshToken, "rt-1");
        EXPECT_EQ(service->current_access_token().value(), provider.first_access_token);
    }
}

// A token is handed out while more than 30 seconds remain. With 31 left there is no request; one
// second later exactly 30 are left and the token is refreshed.
TEST_F(AuthTest, AccessTokenMarginAndUnknownExpiry) {
    auto service = make(session(start_secs + 31));
    EXPECT_EQ(service->current_access_token().value(), std::optional<std::string>("at-1"));
    EXPECT_EQ(provider.count("/token"), 0u);
    clock->advance(1000);  // now + 30 left
    EXPECT_EQ(service->current_access_token().value(), std::optional<std::string>("at-2"));
    EXPECT_EQ(stored().accessToken, "at-2");
    // The new lifetime counts from the time of the refresh, one second after the start.
    EXPECT_EQ(stored().accessExpiresAt, start_secs + 1 + 3600);
    EXPECT_EQ(stored().refreshToken, "rt-1");

    // Without a known expiry the margin cannot be checked, so the token is used as it is until a
    // server rejects it.
    auto unknown = make(session(std::nullopt));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(unknown->current_access_token().value(), std::optional<std::string>("at-1"));
    }
}

// Being signed out is an answer with no token, not an error, and it is given without asking the
// provider.
TEST_F(AuthTest, SignedOutMakesNoRequest) {
    auto service = make();
    EXPECT_EQ(service->access_token().value(), std::optional<std::string>());
    EXPECT_EQ(service->refresh_after_rejection("x").value(), std::optional<std::string>());
    EXPECT_EQ(provider.requests().size(), 0u);
}

// The caller names the token that was rejected. The first call finds at-1 still current and
// refreshes it to at-2; the second finds at-2 already in place and returns it without another
// request. Late rejections of one old token therefore cost a single refresh.
TEST_F(AuthTest, RejectedTokenRefreshesOnce) {
    auto service = make(session());
    EXPECT_EQ(service->refresh_after_rejection("at-1").value(), std::optional<std::string>("at-2"));
    EXPECT_EQ(service->refresh_after_rejection("at-1").value(), std::optional<std::string>("at-2"));
    EXPECT_EQ(provider.count("/token"), 1u);
}

// A client bound to one person gets that person's token and no other: another person's
// session is neither handed out nor refreshed, and a refresh that found its session dead
// answers nothing for the next call.
TEST_F(AuthTest, AClientBoundToOnePersonGetsNoOtherPersonsToken) {
    auto service = make(session());
    api::AccountTokens ada(service, "u1");
    api::AccountTokens bea(service, "u2");
    const api::ApiCallError changed(api::ApiCallError::AccountChanged{});
    EXPECT_EQ(ada.access_token().value(), std::optional<std::string>("at-1"));
    EXPECT_EQ(bea.access_token().error(), changed);
    EXPECT_EQ(bea.refresh_after_rejection("at-1").error(), changed);
    clock->advance(3600 * 1000);  // expired: only a call for its own person refreshes it
    EXPECT_EQ(bea.access_token().error(), changed);
    EXPECT_EQ(provider.count("/token"), 0u);
    EXPECT_EQ(ada.access_token().value(), std::optional<std::string>("at-2"));
    // Signing out also changes the account for the client bound to u1, which gets an error here
    // instead of the empty answer an unbound caller would see.
    ASSERT_TRUE(service->sign_out().has_value());
    EXPECT_EQ(ada.access_token().error(), changed);
    EXPECT_EQ(ada.refresh_after_rejection("at-2").error(), changed);
}

// invalid_grant means the refresh token will never work again, so the session is dropped from
// memory and from disk, and the caller gets no token instead of an error.
TEST_F(AuthTest, DeadRefreshTokenSignsOutAndDeletesTheStoredSession) {
    ASSERT_TRUE(store->save(session().serialize()));
    auto service = make(session());
    {
        std::lock_guard lock(provider.mutex_);
        provider.token_script = {{400, R"({"error":"invalid_grant"})"}};
    }
    EXPECT_EQ(service->refresh_after_rejection("at-1").value(), std::optional<std::string>());
    EXPECT_EQ(service->current_session(), std::nullopt);
    // The folder must be wholly empty, so a leftover key or temporary file would fail this too.
    EXPECT_EQ(core::testing::folder_names(dir.path()), std::vector<std::string>{});
}

// The hook fires when the service itself gives up the session: the refresh token is dead, or the
// access token is due and there is no refresh token. Other refusals, a failing provider and a
// successful refresh keep the session and stay quiet. The three token calls per case also show
// that one drop is announced once.
TEST_F(AuthTest, TheDroppedHookHearsOfEachDropAndNothingElse) {
    // Ten seconds left is inside the 30 second margin, so the first token call already needs a
    // refresh.
    auto without_refresh = session(start_secs + 10);
    without_refresh.refreshToken.reset();
    const struct {
        const char* name;
        auth::Session session;
        std::vector<std::pair<int, std::string>> answers;
        int drops;
    } cases[] = {
        {"dead refresh token",
         session(start_secs + 10),
         {{400, R"({"error":"invalid_grant"})"}},
         1},
        {"no refresh token", without_refresh, {}, 1},
        {"refused otherwise", session(start_secs + 10), {{400, R"({"error":"slow_down"})"}}, 0},
        {"provider failing", session(start_secs + 10), {{503, ""}}, 0},
        {"refreshed", session(start_secs + 10), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->save(c.session.serialize()));
        auto service = make(c.session);
        {
            std::lock_guard lock(provider.mutex_);
            provider.token_script = c.answers;
        }
        int drops = 0;
        service->on_session_dropped([&] {
            ++drops;
            EXPECT_EQ(service->current_session(), std::nullopt);  // no lock held, already gone
        });
        (void)service->current_access_token();
        (void)service->refresh_after_rejection("at-1");
        (void)service->current_access_token();
        EXPECT_EQ(drops, c.drops);
        // A sign-out is its caller's to announce.
        ASSERT_TRUE(service->sign_out());
        EXPECT_EQ(drops, c.drops);
    }
}

// A refresh may bring a new ID token. If its subject differs from the signed-in person, the call
// fails and the stored session stays untouched; if it matches, the stored name follows the new
// token.
TEST_F(AuthTest, RefreshedIdTokenMustNameTheSamePerson) {
    const auto expiring = session(start_secs + 10);
    ASSERT_TRUE(store->save(expiring.serialize()));
    auto service = make(expiring);
    provider.refresh_with_id_token = true;
    provider.refresh_sub = "someone-else";
    auto token = service->current_access_token();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), AuthError(AuthError::IdToken{"it names someone else"}));
    EXPECT_EQ(stored(), expiring);

    provider.refresh_sub = "u1";
    token = service->current_access_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(stored().person, (api::Person{"u1", "Ada L", "ada@example.com"}));
}

// Revoking is a courtesy to the provider and must not hold up the sign-out. With a provider that
// never answers, the local session still goes and the call still succeeds.
TEST_F(AuthTest, SignOutRevokesThenDeletesEvenWhenTheProviderIsSilent) {
    ASSERT_TRUE(store->save(session().serialize()));
    auth::AuthConfig config;
    config.revoke_timeout = 300ms;
    auto service = make(session(), config);
    provider.revocation_silent = true;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(service->sign_out());
    // Far above the 300 ms limit, so a slow machine passes while a wait without a limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    provider.revocation_silent = false;
    EXPECT_EQ(service->current_session(), std::nullopt);
    EXPECT_EQ(core::testing::folder_names(dir.path()), std::vector<std::string>{});
}

// With no access token in the session there is one revocation, for the refresh token.
TEST_F(AuthTest, SignOutRevokesRefreshTokenFirst) {
    auto only_refresh = session();
    only_refresh.accessToken.reset();
    auto service = make(only_refresh);
    ASSERT_TRUE(service->sign_out());
    std::vector<std::string> hints;
    for (const auto& request : provider.requests()) {
        if (request.target == "/revoke") {
            // A request without a hint is recorded as an empty string, so it shows up in the
            // comparison below.
            hints.push_back(form_value(request.body, "token_type_hint").value_or(""));
            EXPECT_EQ(form_value(request.body, "token"), "rt-1");
            EXPECT_EQ(form_value(request.body, "client_id"), "launcher");
        }
    }
    EXPECT_EQ(hints, std::vector<std::string>{"refresh_token"});
}

}  // namespace

namespace {

// The person's subject and the client id must be there, while the other keys may be absent and
// read as empty. Text after the closing brace makes the whole input invalid. Writing goes the
// other way: an empty field is written as null, never left out, and the key order is fixed.
TEST(StoredSession, RequiredAndOptionalKeys) {
    EXPECT_FALSE(auth::Session::deserialize(R"({"person":{"sub":"a"}})"));
    auto no_refresh = auth::Session::deserialize(R"({"person":{"sub":"a"},"clientId":"c"})");
    ASSERT_TRUE(no_refresh) << no_refresh.error().message();
    EXPECT_EQ(no_refresh->refreshToken, std::nullopt);
    EXPECT_EQ(no_refresh->accessExpiresAt, std::nullopt);
    EXPECT_FALSE(auth::Session::deserialize(R"({"person":{"sub":"a"},"clientId":"c"} x)"));
    const auth::Session bare{api::Person{"a", std::nullopt, std::nullopt}, "c", std::nullopt,
                             std::nullopt, std::nullopt};
    const std::string expected =
        R"({"person":{"sub":"a","name":null,"email":null},"clientId":"c",)"
        R"("refreshToken":null,"accessToken":null,"accessExpiresAt":null})";
    EXPECT_EQ(bare.serialize(), expected);
}

}  // namespace

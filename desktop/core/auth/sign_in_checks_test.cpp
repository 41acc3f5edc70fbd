// The sign-in service's security checks against the test identity provider: the ID token's
// nonce, an issuer without https, discovery that fails, a token store that refuses, the
// refresh answers that are not a dead refresh token, the expiry the provider gives, a provider
// without revocation, and the server's sign-in settings that cannot be used.
#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace {

using namespace auth_testing;
using auth::Auth;
using auth::AuthError;

// A token store whose saves fail; loads and removals go to the real one.
class RefusingStore final : public auth::store::TokenStore {
  public:
    explicit RefusingStore(std::shared_ptr<auth::store::TokenStore> inner)
        : inner_(std::move(inner)) {}
    auth::store::TokenStoreKind kind() const override { return inner_->kind(); }
    std::expected<std::optional<std::string>, std::string> load() override {
        return inner_->load();
    }
    // The inner store never sees the save, so whatever it held before stays. The message comes
    // back inside AuthError::TokenStore, where the test compares it word for word.
    std::expected<void, std::string> save(std::string_view) override {
        return std::unexpected("No space left on device");
    }
    std::expected<void, std::string> remove() override { return inner_->remove(); }

  private:
    std::shared_ptr<auth::store::TokenStore> inner_;
};

class SignInChecks : public AuthTest {
  protected:
    // The service with the client id set, so that sign-in asks the server nothing first.
    std::shared_ptr<Auth> with_client(std::optional<auth::Session> session = std::nullopt) {
        auth::AuthConfig config;
        // Provider::id_token() writes the same "launcher" as the token's audience, so the two must
        // change together.
        config.client_id = "launcher";
        return make(std::move(session), config);
    }
};

TEST_F(SignInChecks, AnIdTokenWithoutThisSignInsNonceIsRefused) {
    // The earlier session starts both stored and in memory, so the checks below can tell a refused
    // sign-in from one that replaced or deleted it.
    ASSERT_TRUE(store->save(session().serialize()));
    auto service = with_client(session());
    // Two cases: a nonce that belongs to another sign-in, and a token with no nonce at all.
    // Assigning the empty one still sets the outer optional of nonce_override, so token() leaves
    // the claim out and does not fall back to the nonce it remembered.
    for (const std::optional<std::string>& nonce :
         {std::optional<std::string>("a-nonce-of-another-sign-in"), std::optional<std::string>()}) {
        {
            // The server's thread reads nonce_override under this lock. The inner braces release
            // it before sign_in(), because approve() and token() both take it during the sign-in
            // and would otherwise wait for good.
            std::lock_guard lock(provider.mutex_);
            provider.nonce_override = nonce;
        }
        Browser browser{&provider};
        EXPECT_EQ(service->sign_in(browser.opener()).error(), AuthError(AuthError::NonceMismatch{}))
            << nonce.value_or("(none)");
        EXPECT_EQ(stored(), session());
        EXPECT_EQ(service->current_session(), session().person);
    }
}

TEST_F(SignInChecks, AnIssuerWithoutHttpsIsRefusedBeforeAnyRequest) {
    auth::AuthConfig config;
    config.issuer = "http" + provider.issuer().substr(5);
    config.client_id = "launcher";
    auto http = api::build_plain_client(20s, false);
    // Ten seconds of life left is little enough for current_access_token() to refresh, which takes
    // the second check below through the refresh path.
    const auto expiring = session(start_secs + 10);
    Auth service(auth::AuthParts{config, std::move(*http), store, clock, expiring, std::nullopt});
    const AuthError refused(AuthError::Config{"The Tovrin ID address must start with https://."});
    Browser browser{&provider};
    EXPECT_EQ(service.sign_in(browser.opener()).error(), refused);
    EXPECT_EQ(service.current_access_token().error(), refused);  // a refresh, too
    EXPECT_TRUE(browser.opened.empty());
    EXPECT_TRUE(provider.requests().empty());
    // The refusal is a settings error and says nothing about the refresh token, so the person
    // stays signed in.
    EXPECT_EQ(service.current_session(), expiring.person);
}

TEST_F(SignInChecks, AFailedDiscoveryIsAskedAgainNextTime) {
    auto service = with_client();
    // Exactly one failure: a retry inside the first sign-in would use it up and succeed, so the
    // failed result below also shows that one sign-in asks once.
    provider.discovery_failures = 1;
    Browser first{&provider};
    EXPECT_FALSE(service->sign_in(first.opener()));
    EXPECT_TRUE(first.opened.empty());
    Browser second{&provider};
    EXPECT_TRUE(service->sign_in(second.opener()));
    // One failed and one good request. A remembered failure would have left the count at 1.
    EXPECT_EQ(provider.count("/.well-known/openid-configuration"), 2u);
}

TEST_F(SignInChecks, ATokenStoreThatRefusesTheSaveKeepsTheEarlierSession) {
    ASSERT_TRUE(store->save(session().serialize()));
    auth::AuthConfig config;
    config.issuer = provider.issuer();
    config.client_id = "launcher";
    auto http = api::build_plain_client(20s, false);
    // The refusing store wraps the same store that stored() is compared against, so a save that
    // got through would show there.
    Auth service(auth::AuthParts{config, std::move(*http), std::make_shared<RefusingStore>(store),
                                 clock, session(), dir.path()});
    Browser browser{&provider};
    EXPECT_EQ(service.sign_in(browser.opener()).error(),
              AuthError(AuthError::TokenStore{"No space left on device"}));
    // The provider has already handed out new tokens when the save fails. The session in memory
    // must therefore change only after the store has accepted the new one, or memory and disk
    // would disagree.
    EXPECT_EQ(service.current_session(), session().person);
    EXPECT_EQ(stored(), session());
    // The first refresh would answer "at-2", so "at-1" shows that no refresh was needed here.
    EXPECT_EQ(service.current_access_token().value(), std::optional<std::string>("at-1"));
}

// Only "invalid_grant", "invalid_client" and "unauthorized_client" end the session; every other
// failed refresh leaves it, in memory and stored, for the next try.
TEST_F(SignInChecks, RefreshFailuresThatAreNoDeadTokenKeepTheSession) {
    // The status alone does not pick the error. A readable error code gives TokenRefused even with
    // a 500, with its description in parentheses if there is one. Without a usable code the
    // message falls back to the status, as TokenRefused for 400 and as Network for 502 and 503. A
    // 200 that cannot be parsed is refused as well.
    struct Case {
        int status;
        std::string body;
        AuthError error;
    } cases[] = {
        {400, R"({"error":"invalid_request","error_description":"try again"})",
         AuthError::TokenRefused{"invalid_request (try again)"}},
        {400, R"({"error":""})", AuthError::TokenRefused{"Tovrin ID answered 400"}},
        {400, "<html>no</html>", AuthError::TokenRefused{"Tovrin ID answered 400"}},
        {500, R"({"error":"server_error"})", AuthError::TokenRefused{"server_error"}},
        {503, "<html>busy</html>", AuthError::Network{"Tovrin ID answered 503"}},
        {502, "", AuthError::Network{"Tovrin ID answered 502"}},
        {200, "{", AuthError::TokenRefused{"an unreadable token answer"}},
    };
    // The token has to be close to its expiry and stay so, because each pass of the loop relies on
    // current_access_token() asking the provider again.
    const auto expiring = session(start_secs + 10);
    ASSERT_TRUE(store->save(expiring.serialize()));
    auto service = make(expiring);
    for (const auto& c : cases) {
        {
            std::lock_guard lock(provider.mutex_);
            // One scripted answer for each case. A second request within the same call would find
            // the script empty, get a normal answer and hide the error.
            provider.token_script = {{c.status, c.body}};
        }
        EXPECT_EQ(service->current_access_token().error(), c.error) << c.status << " " << c.body;
        EXPECT_EQ(service->current_session(), expiring.person) << c.body;
        EXPECT_EQ(stored(), expiring) << c.body;
    }
    // Scripted answers do not count as refreshes in the provider, so after seven failures the
    // first normal one is still "at-2".
    EXPECT_EQ(service->current_access_token().value(), std::optional<std::string>("at-2"));
}

TEST_F(SignInChecks, ExpiresInZeroRefreshesAtTheNextUseAndNoExpiryNever) {
    auto service = make(session(start_secs + 10));
    auto expires_in = [&](std::optional<std::int64_t> seconds) {
        // token() reads the value under the same lock on the server's thread.
        std::lock_guard lock(provider.mutex_);
        provider.refresh_expires_in = seconds;
    };
    expires_in(0);
    EXPECT_EQ(service->current_access_token().value(), std::optional<std::string>("at-2"));
    // An expiry of 0 is stored as the current time, start_secs + 0, and not taken for a missing
    // one. The token is handed out once and counts as expired at the next use, hence "at-3".
    EXPECT_EQ(stored().accessExpiresAt, start_secs);
    EXPECT_EQ(service->current_access_token().value(), std::optional<std::string>("at-3"));

    // With no expires_in in the answer, nothing is stored as the expiry and "at-4" is used again.
    // The "at-3" before it had expired at once, so one more refresh comes first.
    expires_in(std::nullopt);
    clock->advance(60'000);
    EXPECT_EQ(service->current_access_token().value(), std::optional<std::string>("at-4"));
    EXPECT_EQ(stored().accessExpiresAt, std::nullopt);
    EXPECT_EQ(service->current_access_token().value(), std::optional<std::string>("at-4"));
    // Four calls but three refreshes: "at-2", "at-3" and "at-4".
    EXPECT_EQ(provider.count("/token"), 3u);
}

TEST_F(SignInChecks, SignOutWithAProviderWithoutRevocationStillDeletes) {
    ASSERT_TRUE(store->save(session().serialize()));
    auto service = make(session());
    // Removes revocation_endpoint from the discovery document, so sign-out has no address to send
    // the token to and must still succeed.
    provider.with_revocation = false;
    EXPECT_TRUE(service->sign_out());
    EXPECT_EQ(provider.count("/revoke"), 0u);
    EXPECT_EQ(service->current_session(), std::nullopt);
    // Looks at the folder itself, so a leftover file fails the test even if it would load as no
    // session.
    EXPECT_EQ(core::testing::folder_names(dir.path()), std::vector<std::string>{});
}

TEST_F(SignInChecks, ServerSignInSettingsThatCannotBeUsed) {
    struct Case {
        std::string body;
        std::string message;
    };
    // A body cut off in the middle, an issuer other than the configured one, and an empty client
    // id. The last names the right issuer, so that the issuer check passes and only the client id
    // is left to complain about.
    const Case cases[] = {
        {R"({"clientId":"launcher",)", "The server's sign-in settings are unreadable."},
        {R"({"issuer":"https://elsewhere.example/","clientId":"launcher"})",
         "The server signs in with https://elsewhere.example/, but this launcher is set to " +
             provider.issuer() + "."},
        {R"({"issuer":")" + provider.issuer() + R"(","clientId":""})",
         "The server's sign-in settings have no client id."},
    };
    // No client id is configured here, which is what makes sign-in ask /auth/desktop.
    auto service = make();
    for (const Case& c : cases) {
        provider.desktop_body = c.body;
        Browser browser{&provider};
        EXPECT_EQ(service->sign_in(browser.opener()).error(),
                  AuthError(AuthError::Config{c.message}))
            << c.body;
        EXPECT_TRUE(browser.opened.empty());
    }
    // One request for each case: settings that were refused are not kept for the next try. They
    // are also refused before discovery starts, so the count below stays 0.
    EXPECT_EQ(provider.count("/auth/desktop"), 3u);
    EXPECT_EQ(provider.count("/.well-known/openid-configuration"), 0u);
}

}  // namespace

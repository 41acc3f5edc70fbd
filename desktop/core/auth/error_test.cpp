/*
 * Pins the exact codes and sentences of the auth errors, and what the two conversions make of
 * them. The first test walks a table that covers the AuthError kinds, with each LoopbackError kind
 * inside a Callback, and checks every row directly and again after into_core. The second takes one
 * error through each branch of into_api_error.
 */
#include "auth/error.h"

#include <gtest/gtest.h>

namespace {

using auth::AuthError;
using auth::LoopbackError;

TEST(AuthErrorText, CodesAndMessages) {
    // A new kind needs its own row here, since the loop checks only what the table lists. Callback
    // sentences are filled twice: Denied's text goes into the loopback sentence, and that result
    // into "Sign-in failed: ...", whose row adds the full stop, so loopback sentences carry none
    // of their own.
    struct Case {
        AuthError error;
        const char* code;
        const char* message;
    } cases[] = {
        {AuthError::Config{"Sign-in isn't set up: no Tovrin ID client id."}, "auth-config",
         "Sign-in isn't set up: no Tovrin ID client id."},
        {AuthError::Network{"timed out"}, "network", "Couldn't reach Tovrin ID (timed out)."},
        {AuthError::Issuer{"an unreadable answer"}, "issuer-invalid",
         "Tovrin ID's settings can't be used: an unreadable answer."},
        {AuthError::Browser{"only https links can be opened"}, "browser",
         "Couldn't open the browser: only https links can be opened."},
        {AuthError::Timeout{}, "sign-in-timeout", "Sign-in took too long. Try again."},
        {AuthError::Cancelled{}, "sign-in-cancelled", "Sign-in was cancelled."},
        {AuthError::Callback{LoopbackError::StateMismatch{}}, "state-mismatch",
         "Sign-in failed: the sign-in answer did not match this sign-in (state mismatch)."},
        {AuthError::Callback{LoopbackError::Denied{"access_denied (User cancelled)"}},
         "sign-in-denied",
         "Sign-in failed: Tovrin ID did not sign you in: access_denied (User cancelled)."},
        {AuthError::Callback{LoopbackError::NoCode{}}, "callback-invalid",
         "Sign-in failed: the sign-in answer had no code."},
        {AuthError::Callback{LoopbackError::ListenerFailed{"Bad file descriptor"}},
         "callback-invalid", "Sign-in failed: the sign-in listener failed: Bad file descriptor."},
        {AuthError::NonceMismatch{}, "nonce-mismatch",
         "Sign-in failed: the answer doesn't belong to this sign-in (nonce mismatch)."},
        {AuthError::IdToken{"there is none"}, "id-token-invalid",
         "Sign-in failed: Tovrin ID's ID token can't be trusted (there is none)."},
        {AuthError::TokenRefused{"invalid_grant"}, "token-refused",
         "Tovrin ID refused: invalid_grant."},
        {AuthError::NotSignedIn{}, "not-signed-in", "You're not signed in."},
        {AuthError::TokenStore{"keychain: locked"}, "token-store",
         "Couldn't keep the sign-in on this computer: keychain: locked."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        const auto core = c.error.into_core();
        EXPECT_EQ(core.code(), c.code);
        EXPECT_EQ(core.message(), c.message);
        // Two bools say little when they differ, so the code is printed to name the failing row.
        EXPECT_EQ(core.transient(), c.error.is<AuthError::Network>()) << c.code;
    }
}

TEST(AuthErrorText, ForTheApiClient) {
    // The raw "timed out" is passed on, not the "Couldn't reach" sentence.
    EXPECT_EQ(AuthError(AuthError::Network{"timed out"}).into_api_error(),
              api::ApiCallError(api::ApiCallError::Network{"timed out"}));
    EXPECT_EQ(AuthError(AuthError::NotSignedIn{}).into_api_error(),
              api::ApiCallError(api::ApiCallError::NotSignedIn{}));
    // Any other kind ends up as Auth with the filled sentence; its code, here "token-refused", is
    // not carried along.
    EXPECT_EQ(AuthError(AuthError::TokenRefused{"x"}).into_api_error(),
              api::ApiCallError(api::ApiCallError::Auth{"Tovrin ID refused: x."}));
}

}  // namespace

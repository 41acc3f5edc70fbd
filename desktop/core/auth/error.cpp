#include "auth/error.h"

#include <fmt/format.h>

namespace auth {

std::string LoopbackError::code() const {
    return visit([](const StateMismatch&) { return std::string("state-mismatch"); },
                 [](const Denied&) { return std::string("sign-in-denied"); },
                 [](const auto&) { return std::string("callback-invalid"); });
}

std::string LoopbackError::message() const {
    return visit(
        [](const StateMismatch&) {
            return std::string("the sign-in answer did not match this sign-in (state mismatch)");
        },
        [](const Denied& e) { return fmt::format("Tovrin ID did not sign you in: {}", e.text); },
        [](const NoCode&) { return std::string("the sign-in answer had no code"); },
        [](const ListenerFailed& e) {
            return fmt::format("the sign-in listener failed: {}", e.text);
        });
}

std::string AuthError::code() const {
    return visit([](const Config&) { return std::string("auth-config"); },
                 [](const Network&) { return std::string("network"); },
                 [](const Issuer&) { return std::string("issuer-invalid"); },
                 [](const Browser&) { return std::string("browser"); },
                 [](const Timeout&) { return std::string("sign-in-timeout"); },
                 [](const Cancelled&) { return std::string("sign-in-cancelled"); },
                 [](const Callback& e) { return e.error.code(); },
                 [](const NonceMismatch&) { return std::string("nonce-mismatch"); },
                 [](const IdToken&) { return std::string("id-token-invalid"); },
                 [](const TokenRefused&) { return std::string("token-refused"); },
                 [](const NotSignedIn&) { return std::string("not-signed-in"); },
                 [](const TokenStore&) { return std::string("token-store"); });
}

std::string AuthError::message() const {
    return visit(
        [](const Config& e) { return e.text; },
        [](const Network& e) { return fmt::format("Couldn't reach Tovrin ID ({}).", e.text); },
        [](const Issuer& e) {
            return fmt::format("Tovrin ID's settings can't be used: {}.", e.text);
        },
        [](const Browser& e) { return fmt::format("Couldn't open the browser: {}.", e.text); },
        [](const Timeout&) { return std::string("Sign-in took too long. Try again."); },
        [](const Cancelled&) { return std::string("Sign-in was cancelled."); },
        [](const Callback& e) { return fmt::format("Sign-in failed: {}.", e.error.message()); },
        [](const NonceMismatch&) {
            return std::string(
                "Sign-in failed: the answer doesn't belong to this sign-in (nonce mismatch).");
        },
        [](const IdToken& e) {
            return fmt::format("Sign-in failed: Tovrin ID's ID token can't be trusted ({}).",
                               e.text);
        },
        [](const TokenRefused& e) { return fmt::format("Tovrin ID refused: {}.", e.text); },
        [](const NotSignedIn&) { return std::string("You're not signed in."); },
        [](const TokenStore& e) {
            return fmt::format("Couldn't keep the sign-in on this computer: {}.", e.text);
        });
}

core::CoreError AuthError::into_core() const {
    return core::CoreError{code(), message(), is<Network>()};
}

api::ApiCallError AuthError::into_api_error() const {
    if (const auto* network = get_if<Network>()) {
        return api::ApiCallError::Network{network->text};
    }
    if (is<NotSignedIn>()) {
        return api::ApiCallError::NotSignedIn{};
    }
    return api::ApiCallError::Auth{message()};
}

}  // namespace auth

// AuthError, the one error of the sign-in service, and LoopbackError, why the loopback
// redirect server ended without a code; with their codes, the user's sentences and the two
// conversions through which they leave the service (the command boundary, the API client).
#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "api/call_error.h"
#include "base/error_kind.h"
#include "base/error_row.h"
#include "common/core_error.h"

namespace auth {

struct LoopbackErrorKinds {
    struct StateMismatch {
        bool operator==(const StateMismatch&) const = default;
    };
    struct Denied {
        std::string text;  // the provider's error, with its description when it gave one
        bool operator==(const Denied&) const = default;
    };
    struct NoCode {
        bool operator==(const NoCode&) const = default;
    };
    struct ListenerFailed {
        std::string text;  // the system error's text
        bool operator==(const ListenerFailed&) const = default;
    };
    using Variant = std::variant<StateMismatch, Denied, NoCode, ListenerFailed>;
    static constexpr base::ErrorRow rows[] = {
        {"state-mismatch", "StateMismatch",
         "the sign-in answer did not match this sign-in (state mismatch)"},
        {"sign-in-denied", "Denied", "Tovrin ID did not sign you in: {text}"},
        {"callback-invalid", "NoCode", "the sign-in answer had no code"},
        {"callback-invalid", "ListenerFailed", "the sign-in listener failed: {text}"},
    };
};

class LoopbackError : public base::ErrorKind<LoopbackErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // The code the sign-in reports for it, from the kind's row.
    std::string code() const;
    std::string message() const;

    bool operator==(const LoopbackError&) const = default;
};

struct AuthErrorKinds {
    struct Config {
        std::string text;
        bool operator==(const Config&) const = default;
    };
    struct Network {
        std::string text;
        bool operator==(const Network&) const = default;
    };
    struct Issuer {
        std::string text;
        bool operator==(const Issuer&) const = default;
    };
    struct Browser {
        std::string text;
        bool operator==(const Browser&) const = default;
    };
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct Callback {
        LoopbackError error;
        bool operator==(const Callback&) const = default;
    };
    struct NonceMismatch {
        bool operator==(const NonceMismatch&) const = default;
    };
    struct IdToken {
        std::string text;
        bool operator==(const IdToken&) const = default;
    };
    struct TokenRefused {
        std::string text;
        bool operator==(const TokenRefused&) const = default;
    };
    struct NotSignedIn {
        bool operator==(const NotSignedIn&) const = default;
    };
    struct TokenStore {
        std::string text;
        bool operator==(const TokenStore&) const = default;
    };
    using Variant = std::variant<Config, Network, Issuer, Browser, Timeout, Cancelled, Callback,
                                 NonceMismatch, IdToken, TokenRefused, NotSignedIn, TokenStore>;
    static constexpr base::ErrorRow rows[] = {
        {"auth-config", "Config", "{text}"},
        {"network", "Network", "Couldn't reach Tovrin ID ({text})."},
        {"issuer-invalid", "Issuer", "Tovrin ID's settings can't be used: {text}."},
        {"browser", "Browser", "Couldn't open the browser: {text}."},
        {"sign-in-timeout", "Timeout", "Sign-in took too long. Try again."},
        {"sign-in-cancelled", "Cancelled", "Sign-in was cancelled."},
        // The code and the sentence of the LoopbackError it carries.
        {"{callback code}", "Callback", "Sign-in failed: {callback sentence}."},
        {"nonce-mismatch", "NonceMismatch",
         "Sign-in failed: the answer doesn't belong to this sign-in (nonce mismatch)."},
        {"id-token-invalid", "IdToken",
         "Sign-in failed: Tovrin ID's ID token can't be trusted ({text})."},
        {"token-refused", "TokenRefused", "Tovrin ID refused: {text}."},
        {"not-signed-in", "NotSignedIn", "You're not signed in."},
        {"token-store", "TokenStore", "Couldn't keep the sign-in on this computer: {text}."},
    };
};

class AuthError : public base::ErrorKind<AuthErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    std::string code() const;
    std::string message() const;
    // transient only for Network.
    core::CoreError into_core() const;
    // Network keeps its short text; NotSignedIn stays itself; the rest carry the sentence.
    api::ApiCallError into_api_error() const;

    bool operator==(const AuthError&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const AuthError& e) {
        return out << e.code() << ": " << e.message();
    }
};

}  // namespace auth

// AuthError, the one error of the sign-in service, and LoopbackError, why the loopback
// redirect server ended without a code; with their codes, the user's sentences and the two
// conversions through which they leave the service (the command boundary, the API client).
#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/call_error.h"
#include "common/core_error.h"

namespace auth {

class LoopbackError {
  public:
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
    using Kind = std::variant<StateMismatch, Denied, NoCode, ListenerFailed>;

    template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, LoopbackError> &&
             std::is_constructible_v<Kind, V>) LoopbackError(V&& kind)
        : kind_(std::forward<V>(kind)) {}

    const Kind& kind() const { return kind_; }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(kind_);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&kind_);
    }

    // The code the sign-in reports for it: "state-mismatch", "sign-in-denied",
    // "callback-invalid".
    std::string code() const;
    std::string message() const;

    bool operator==(const LoopbackError&) const = default;

  private:
    Kind kind_;
};

class AuthError {
  public:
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
    using Kind = std::variant<Config, Network, Issuer, Browser, Timeout, Cancelled, Callback,
                              NonceMismatch, IdToken, TokenRefused, NotSignedIn, TokenStore>;

    template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, AuthError> && std::is_constructible_v<Kind, V>)
        AuthError(V&& kind)
        : kind_(std::forward<V>(kind)) {}

    const Kind& kind() const { return kind_; }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(kind_);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&kind_);
    }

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

  private:
    Kind kind_;
};

}  // namespace auth

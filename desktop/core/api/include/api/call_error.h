// ApiCallError: why a call to the server API failed, with the code and the sentence the user
// sees, and its conversion into the core's common CoreError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/core_error.h"
#include "wire/saves.h"

namespace api {

class ApiCallError {
  public:
    struct NotSignedIn {
        bool operator==(const NotSignedIn&) const = default;
    };
    struct NotFound {
        bool operator==(const NotFound&) const = default;
    };
    struct Network {
        std::string text;  // short, never a URL: "timed out", "can't connect", ...
        bool operator==(const Network&) const = default;
    };
    struct Server {
        std::string code;
        std::string message;
        std::uint16_t status = 0;
        bool operator==(const Server&) const = default;
    };
    struct SaveConflict {
        SaveConflictHead conflict;  // the cloud's current head revision
        bool operator==(const SaveConflict&) const = default;
    };
    struct Decode {
        std::string text;
        bool operator==(const Decode&) const = default;
    };
    struct Auth {
        std::string text;  // the sign-in service's sentence
        bool operator==(const Auth&) const = default;
    };
    using Variant =
        std::variant<NotSignedIn, NotFound, Network, Server, SaveConflict, Decode, Auth>;

    // From any one of the variants, e.g. `ApiCallError(ApiCallError::NotFound{})`.
    template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, ApiCallError> &&
             std::is_constructible_v<Variant, V>) ApiCallError(V&& value)
        : value_(std::forward<V>(value)) {}

    const Variant& value() const { return value_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    // "not-signed-in", "not-found", "network", the server's code, "save-conflict", "decode",
    // "auth".
    std::string code() const;
    // The sentence for the user.
    std::string message() const;
    // transient for Network, and for Server with status 429 or 500 and above.
    core::CoreError into_core() const;

    bool operator==(const ApiCallError&) const = default;

  private:
    Variant value_;
};

}  // namespace api

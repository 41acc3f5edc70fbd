// ApiCallError: why a call to the server API failed, with the code and the sentence the user
// sees, and its conversion into the core's common CoreError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_kind.h"
#include "base/error_row.h"
#include "common/core_error.h"
#include "wire/saves.h"

namespace api {

struct ApiCallErrorKinds {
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
        std::uint16_t status = 0;
        std::string code;
        std::string message;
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
    // A client bound to one account (`AccountTokens`) found another person, or nobody, signed
    // in: nothing was sent.
    struct AccountChanged {
        bool operator==(const AccountChanged&) const = default;
    };
    using Variant = std::variant<NotSignedIn, NotFound, Network, Server, SaveConflict, Decode, Auth,
                                 AccountChanged>;
    static constexpr base::ErrorRow rows[] = {
        {"not-signed-in", "NotSignedIn", "You're not signed in."},
        {"not-found", "NotFound", "Not found."},
        {"network", "Network", "Couldn't reach the Tovrin Launcher server ({text})."},
        // The server's own code and message, passed on unchanged.
        {"{code}", "Server", "{message}"},
        {"save-conflict", "SaveConflict",
         "The save on the server changed since this computer last synced it."},
        {"decode", "Decode", "The server's answer is unreadable ({text})."},
        {"auth", "Auth", "{text}"},
        {"account-changed", "AccountChanged",
         "The account this began for is no longer the one signed in, so nothing more was sent for "
         "it."},
    };
};

// Made from any one of the kinds, e.g. `ApiCallError(ApiCallError::NotFound{})`.
class ApiCallError : public base::ErrorKind<ApiCallErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // A Server failure the client words itself: `row`'s code and sentence with `values` in
    // their holes.
    static ApiCallError server(std::uint16_t status, const base::ErrorRow& row,
                               std::initializer_list<std::string_view> values) {
        return ApiCallError(
            Server{status, base::fill(row.code, values), base::fill(row.sentence, values)});
    }

    // The code of the kind's row; the server's code for Server.
    std::string code() const;
    // The sentence for the user.
    std::string message() const;
    // transient for Network, and for Server with status 429 or 500 and above.
    core::CoreError into_core() const;

    bool operator==(const ApiCallError&) const = default;
};

// True for the code of AccountChanged, as callers meet it once it became a CoreError: work bound
// to one account sent nothing because another is signed in now.
bool is_account_changed(std::string_view code);

}  // namespace api

// TokenProvider: where the API client gets the signed-in user's bearer token (the sign-in
// service implements it), and AuthMode, how one request uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/call_error.h"

namespace api {

// None: send no token. Optional: send one when there is one; a failing provider means no
// token. Required: a token is needed; the provider's failures are the call's failures.
enum class AuthMode : std::uint8_t { none = 0, optional = 1, required = 2 };

// No token (nothing) means that nobody is signed in. Both operations may block while a refresh
// runs, and are called from many threads at once.
class TokenProvider {
  public:
    virtual ~TokenProvider() = default;

    // A valid access token, refreshed first when it is about to expire.
    virtual std::expected<std::optional<std::string>, ApiCallError> access_token() = 0;

    // After the server answered 401 to `rejected`: the token to use instead (the current one
    // when another call refreshed meanwhile, else a freshly refreshed one).
    virtual std::expected<std::optional<std::string>, ApiCallError> refresh_after_rejection(
        std::string_view rejected) = 0;
};

}  // namespace api

// A token provider that always answers one bearer token: the developer tools and tests that
// reach the reference server with its fixed test token, without a sign-in.
#pragma once

#include <string>
#include <utility>

#include "api/token_provider.h"

namespace api {

class FixedToken final : public TokenProvider {
  public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::expected<std::optional<std::string>, ApiCallError> access_token() override {
        return token_;
    }
    std::expected<std::optional<std::string>, ApiCallError> refresh_after_rejection(
        std::string_view) override {
        return token_;
    }

  private:
    std::string token_;
};

}  // namespace api

// AccountTokens: the token provider of a client that speaks only as one account. Work begun for
// the signed-in person (a cloud-save sync, say) may wait a long time before its requests go; by
// then someone else may be signed in, and the shared client would send their token. A client
// with these tokens sends the account's token only while that person is still the one signed in.
// Once they are not, a call that requires a token fails with AccountChanged before anything is
// sent; the catalogue reads, which send a token only when there is one (`AuthMode::optional`),
// go on without it, and a fetch of a link the server handed out never carries one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/token_provider.h"

namespace api {

// A sign-in service that can tell whose token it hands out. Each call reads the token and the
// person it belongs to in one look, so the token is never another person's.
class SubjectTokens {
  public:
    virtual ~SubjectTokens() = default;

    // As TokenProvider's, but only while `subject` (the person's stable id) is the one signed
    // in: nothing when another person, or nobody, is.
    virtual std::expected<std::optional<std::string>, ApiCallError> access_token_of(
        std::string_view subject) = 0;
    virtual std::expected<std::optional<std::string>, ApiCallError> refresh_after_rejection_of(
        std::string_view subject, std::string_view rejected) = 0;
};

class AccountTokens final : public TokenProvider {
  public:
    AccountTokens(std::shared_ptr<SubjectTokens> tokens, std::string subject)
        : tokens_(std::move(tokens)), subject_(std::move(subject)) {}

    // AccountChanged once `subject` is no longer the one signed in.
    std::expected<std::optional<std::string>, ApiCallError> access_token() override;
    std::expected<std::optional<std::string>, ApiCallError> refresh_after_rejection(
        std::string_view rejected) override;

  private:
    std::shared_ptr<SubjectTokens> tokens_;
    std::string subject_;
};

}  // namespace api

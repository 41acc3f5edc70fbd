// A client's tokens bound to one account.
#include "api/account_tokens.h"

namespace api {
namespace {

// A provider that succeeds with no token would make the client report NotSignedIn for a call that
// requires one. Turning that into an error lets AccountChanged reach the caller; real failures and
// tokens pass through unchanged.
std::expected<std::optional<std::string>, ApiCallError> this_account_only(
    std::expected<std::optional<std::string>, ApiCallError> token) {
    if (token && !*token) {
        return std::unexpected(ApiCallError(ApiCallError::AccountChanged{}));
    }
    return token;
}

}  // namespace

std::expected<std::optional<std::string>, ApiCallError> AccountTokens::access_token() {
    return this_account_only(tokens_->access_token_of(subject_));
}

std::expected<std::optional<std::string>, ApiCallError> AccountTokens::refresh_after_rejection(
    std::string_view rejected) {
    return this_account_only(tokens_->refresh_after_rejection_of(subject_, rejected));
}

}  // namespace api

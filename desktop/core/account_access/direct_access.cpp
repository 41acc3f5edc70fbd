// Account access over an API client with a fixed token.
#include "account_access/direct_access.h"

#include "account_access/failures.h"

namespace play {
namespace {

// The `true` marks the failure as transient; the sentence has no gaps to fill, hence the empty
// list.
core::CoreError unreachable() {
    return core::CoreError::from(access_failures::unreachable, {}, true);
}

template <class T>
std::expected<ipc::Cached<T>, core::CoreError> fresh(std::expected<T, api::ApiCallError> answer) {
    // A failed call leaves as a core error, whose transient flag `into_core` derives from the kind
    // of failure.
    if (!answer) {
        return std::unexpected(answer.error().into_core());
    }
    // The last two fields are constant because an answer here comes straight from the server,
    // never from a saved page.
    return ipc::Cached<T>{*std::move(answer), false, std::nullopt};
}

}  // namespace

// Turning offline affects later calls only: a caller already holding the pointer keeps a working
// client.
std::shared_ptr<const api::ApiClient> DirectAccess::online_api() const {
    return offline_ ? nullptr : client_;
}

std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError> DirectAccess::library() const {
    if (offline_) {
        return std::unexpected(unreachable());
    }
    return fresh(client_->library());
}

std::expected<ipc::Cached<api::GameDetail>, core::CoreError> DirectAccess::game_detail(
    std::string_view slug) const {
    if (offline_) {
        return std::unexpected(unreachable());
    }
    return fresh(client_->game(slug));
}

std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> DirectAccess::news(
    std::string_view slug) const {
    if (offline_) {
        return std::unexpected(unreachable());
    }
    return fresh(client_->news(slug, api::PageQuery{}));
}

}  // namespace play

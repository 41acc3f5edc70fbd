// PlayAccess: how the play service reaches the signed-in account, without knowing the account
// service. Every operation blocks; the account service implements it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core_error.h"
#include "ipc/results.h"
#include "wire/games.h"
#include "wire/library.h"
#include "wire/news.h"
#include "wire/page.h"

namespace api {
class ApiClient;
}

namespace play {

class PlayAccess {
  public:
    virtual ~PlayAccess() = default;

    // This installation's device id.
    virtual std::string device_id() const = 0;
    // The signed-in person's stable id (their identity's subject), whose cloud-save records the
    // syncs keep apart from another account's on this computer; nothing when nobody is signed in.
    virtual std::optional<std::string> account_id() const = 0;
    // The API client while the account is online; nothing in offline mode or after the last
    // server contact found the server unreachable. Its calls carry the token of whoever is
    // signed in when each is sent.
    virtual std::shared_ptr<const api::ApiClient> online_api() const = 0;
    // The same, speaking only as `account` (from `account_id`): a call carries that account's
    // token only while it is the one signed in. Once another person (or nobody) is, a call that
    // requires a token fails with "account-changed" with nothing sent; the catalogue reads (game
    // details, news) go on without a token. Nothing when `account` is none.
    virtual std::shared_ptr<const api::ApiClient> online_api_as(
        const std::optional<std::string>& account) const = 0;
    // The user's library, fresh or from the page cache. A failure that means the server could
    // not be reached has `transient` set.
    virtual std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError> library() const = 0;
    virtual std::expected<ipc::Cached<api::GameDetail>, core::CoreError> game_detail(
        std::string_view slug) const = 0;
    virtual std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> news(
        std::string_view slug) const = 0;
};

}  // namespace play

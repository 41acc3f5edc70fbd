// For developer tools and tests: account access straight over an API client with a fixed
// bearer token, without the account service, its page cache or its sign-in. Offline, there is
// no client and every fetch fails as transient. Never used by the product.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "account_access/play_access.h"
#include "api/client.h"

namespace play {

class DirectAccess final : public PlayAccess {
  public:
    // `account` is the id of the person whose token the client sends (nothing: unknown).
    DirectAccess(std::shared_ptr<const api::ApiClient> client, std::string device_id,
                 std::optional<std::string> account)
        : client_(std::move(client)),
          device_id_(std::move(device_id)),
          account_(std::move(account)) {}

    void set_offline(bool offline) { offline_ = offline; }

    std::string device_id() const override { return device_id_; }
    std::optional<std::string> account_id() const override { return account_; }
    std::shared_ptr<const api::ApiClient> online_api() const override;
    // The one account's client: its token never changes hands.
    std::shared_ptr<const api::ApiClient> online_api_as(
        const std::optional<std::string>& account) const override {
        return account == account_ ? online_api() : nullptr;
    }
    std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError> library() const override;
    std::expected<ipc::Cached<api::GameDetail>, core::CoreError> game_detail(
        std::string_view slug) const override;
    std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> news(
        std::string_view slug) const override;

  private:
    std::shared_ptr<const api::ApiClient> client_;
    std::string device_id_;
    std::optional<std::string> account_;
    std::atomic<bool> offline_ = false;
};

}  // namespace play

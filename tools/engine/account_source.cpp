// The account chunk source of tovrin-engine, apart from the driver so that only this file
// compiles the API client's endpoint records.
#include "account_source.h"

#include <optional>
#include <string_view>
#include <utility>

#include "account_source/account_chunk_source.h"
#include "api/client.h"
#include "api/fixed_token.h"

namespace engine_cli {
namespace {

using download::DownloadError;

// Builds a chunk source that reaches the API at a given URL with one fixed token. The client is
// created first, and its failure is converted to a DownloadError; on success it is wrapped in an
// account object that the source obtains through a callback.
class FixedAccount final : public api::ApiAccount {
  public:
    explicit FixedAccount(std::shared_ptr<api::ApiClient> client) : client_(std::move(client)) {}
    const api::ApiClient& api_client() const override { return *client_; }

  private:
    std::shared_ptr<api::ApiClient> client_;
};

}  // namespace

std::expected<std::shared_ptr<download::ChunkSource>, DownloadError> account_source(
    const std::string& url, const std::string& token) {
    api::ApiConfig config;
    config.base_url = url;
    config.allow_plain_http = url.starts_with("http://");
    auto client = api::ApiClient::create(config, std::make_shared<api::FixedToken>(token));
    if (!client) {
        return std::unexpected(DownloadError::from(api::chunk_source_error(client.error())));
    }
    auto account = std::make_shared<FixedAccount>(std::move(*client));
    // The callback holds a shared pointer, so the account and its client live as long as the
    // callback does, and every call returns the same account.
    return std::make_shared<api::AccountChunkSource>(
        [account] { return std::shared_ptr<const api::ApiAccount>(account); });
}

}  // namespace engine_cli

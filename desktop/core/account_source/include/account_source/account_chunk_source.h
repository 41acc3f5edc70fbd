// AccountChunkSource: the download engine's chunk source as the server API provides it. It
// asks the application for the account service anew on every call and runs the current-build
// or chunk-link operation on that service's API client; it keeps nothing between calls.
#pragma once

#include <functional>
#include <memory>

#include "api/client.h"
#include "fetch/chunk_source.h"

namespace api {

// What the chunk source needs of the account service: the API client the service owns.
class ApiAccount {
  public:
    virtual ~ApiAccount() = default;
    virtual const ApiClient& api_client() const = 0;
};

// The application's provider of the account service for downloads: the shared service,
// started on first use, or nothing when it cannot be had.
using AccountProvider = std::function<std::shared_ptr<const ApiAccount>()>;

// How the chunk source reports a failed call: NotSignedIn, NotFound, Network and Server keep
// their names and data; Decode becomes Network "unreadable answer: {text}"; SaveConflict and
// Auth become Server with their code, their sentence and status 0.
download::ChunkSourceError chunk_source_error(const ApiCallError& error);

class AccountChunkSource final : public download::ChunkSource {
  public:
    explicit AccountChunkSource(AccountProvider provider) : provider_(std::move(provider)) {}

    // Without an account service: NotSignedIn, and no request.
    std::expected<CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform platform,
        contracts::GameChannel channel) override;
    std::expected<ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view build_id, std::span<const std::string> sha256s) override;

  private:
    std::shared_ptr<const ApiAccount> account() const;

    AccountProvider provider_;
};

}  // namespace api

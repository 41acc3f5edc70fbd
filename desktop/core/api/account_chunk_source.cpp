/*
 * Serves the download engine's requests for builds and chunk links through the API client of
 * whichever account the provider returns at that moment. Each operation fetches the account first,
 * fails as not signed in when there is none, and otherwise returns the client's result without
 * translating its error.
 */
#include "api/account_chunk_source.h"

namespace api {
namespace {

download::ChunkSourceError not_signed_in() {
    return download::ChunkSourceError{download::ChunkSourceError::NotSignedIn{}};
}

}  // namespace

std::shared_ptr<const ApiAccount> AccountChunkSource::account() const {
    return provider_ ? provider_() : nullptr;
}

std::expected<CurrentBuildResponse, download::ChunkSourceError> AccountChunkSource::current_build(
    std::string_view slug, contracts::Platform platform, contracts::GameChannel channel) {
    // Held until the call returns, because the client is only borrowed from the service.
    auto service = account();
    if (!service) {
        return std::unexpected(not_signed_in());
    }
    return service->api_client().current_build(slug, platform, channel);
}

std::expected<ChunkUrlsResponse, download::ChunkSourceError> AccountChunkSource::chunk_urls(
    std::string_view build_id, std::span<const std::string> sha256s) {
    auto service = account();
    if (!service) {
        return std::unexpected(not_signed_in());
    }
    return service->api_client().chunk_urls(build_id, sha256s);
}

}  // namespace api

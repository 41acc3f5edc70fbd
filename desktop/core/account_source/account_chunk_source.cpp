// The download engine's chunk source over the account service's API client.
#include "account_source/account_chunk_source.h"

namespace api {
namespace {

// Both operations return this before touching a client, so a missing account costs no request.
download::ChunkSourceError no_account() {
    return download::ChunkSourceError::NotSignedIn{};
}

// The call's answer, or its failure as the chunk source tells it.
template <class T>
std::expected<T, download::ChunkSourceError> for_chunk_source(
    std::expected<T, ApiCallError> result) {
    if (!result) {
        return std::unexpected(chunk_source_error(result.error()));
    }
    // Moves the answer out, so a long list of links is not copied.
    return std::move(*result);
}

}  // namespace

download::ChunkSourceError chunk_source_error(const ApiCallError& error) {
    using Out = download::ChunkSourceError;
    // Overload resolution prefers the exact handlers, so the generic one at the end takes
    // whichever variants have none of their own. A new variant of ApiCallError would therefore
    // compile and land there silently.
    return error.visit([](const ApiCallError::NotSignedIn&) -> Out { return Out::NotSignedIn{}; },
                       [](const ApiCallError::NotFound&) -> Out { return Out::NotFound{}; },
                       [](const ApiCallError::Network& e) -> Out { return Out::Network{e.text}; },
                       [](const ApiCallError::Server& e) -> Out {
                           return Out::Server{e.status, e.code, e.message};
                       },
                       [](const ApiCallError::Decode& e) -> Out {
                           // An unreadable answer has no variant of its own on this side, so the
                           // prefix is what tells it from a transport failure.
                           return Out::Network{"unreadable answer: " + e.text};
                       },
                       [&](const auto&) -> Out {  // SaveConflict, Auth
                           // These variants carry no HTTP status, so 0 stands in its place; code
                           // and sentence come from the whole error, which is why it is captured.
                           return Out::Server{0, error.code(), error.message()};
                       });
}

// Calling an empty std::function would throw, so a source built without a provider yields null
// like one whose provider has nothing.
std::shared_ptr<const ApiAccount> AccountChunkSource::account() const {
    return provider_ ? provider_() : nullptr;
}

std::expected<CurrentBuildResponse, download::ChunkSourceError> AccountChunkSource::current_build(
    std::string_view slug, contracts::Platform platform, contracts::GameChannel channel) {
    // The shared pointer must stay in a local until the call returns: `api_client()` gives a
    // reference to a client the service owns.
    auto service = account();
    if (!service) {
        return std::unexpected(no_account());
    }
    return for_chunk_source(service->api_client().current_build(slug, platform, channel));
}

std::expected<ChunkUrlsResponse, download::ChunkSourceError> AccountChunkSource::chunk_urls(
    std::string_view build_id, std::span<const std::string> sha256s) {
    auto service = account();
    if (!service) {
        return std::unexpected(no_account());
    }
    return for_chunk_source(service->api_client().chunk_urls(build_id, sha256s));
}

}  // namespace api

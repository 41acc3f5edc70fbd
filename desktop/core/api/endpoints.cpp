// The server's endpoints, each one operation of ApiClient: method, path under api/v1, query,
// body, whether it is retried and how it uses the token.

#include "api/client.h"
#include "api/failures.h"

namespace api {
namespace {

// What is fixed for an endpoint; request() adds the URL and the body of the single call.
struct Endpoint {
    net::Method method;
    bool retryable;
    AuthMode auth;
};

using enum net::Method;

// Calls that create something on the server (claim, upload start, commit) are sent once.
constexpr Endpoint games_endpoint{get, true, AuthMode::optional};
// With an optional token the client sends these reads even when nobody is signed in or the token
// can't be had.
constexpr Endpoint game_endpoint{get, true, AuthMode::optional};
constexpr Endpoint news_endpoint{get, true, AuthMode::optional};
constexpr Endpoint me_endpoint{get, true, AuthMode::required};
constexpr Endpoint library_endpoint{get, true, AuthMode::required};
// If the answer to such a call is lost, the client can't know whether the server acted, and a
// second request might act twice. A 401 is different: the request is still resent once with a new
// token.
constexpr Endpoint claim_endpoint{post, false, AuthMode::required};
constexpr Endpoint current_build_endpoint{get, true, AuthMode::required};
// A post because the list of hashes goes in the body, yet it is retried like a read.
constexpr Endpoint chunk_urls_endpoint{post, true, AuthMode::required};
// As this post is retried, one report can reach the server more than once when an answer is lost.
constexpr Endpoint playtime_endpoint{post, true, AuthMode::required};
constexpr Endpoint save_slots_endpoint{get, true, AuthMode::required};
constexpr Endpoint start_upload_endpoint{post, false, AuthMode::required};
constexpr Endpoint commit_upload_endpoint{post, false, AuthMode::required};
constexpr Endpoint revision_url_endpoint{get, true, AuthMode::required};

ApiRequest request(const Endpoint& endpoint, net::Url url,
                   std::optional<json::Value> body = std::nullopt) {
    return ApiRequest{endpoint.method, std::move(url), std::move(body), endpoint.retryable,
                      endpoint.auth};
}

}  // namespace

// The operations below share this pattern: url() builds the address, request() adds the endpoint's
// settings, and call() sends it and reads the answer as the named type. A query field that isn't
// set is left out of the URL.
std::expected<Page<GameSummary>, ApiCallError> ApiClient::games(const PageQuery& query) const {
    return call<Page<GameSummary>>(request(games_endpoint, with_query(url({"games"}), query)));
}

std::expected<GameDetail, ApiCallError> ApiClient::game(std::string_view slug) const {
    // The slug is encoded as one segment, so a / or ? in it can't turn this into a call to another
    // endpoint.
    return call<GameDetail>(request(game_endpoint, url({"games", slug})));
}

std::expected<Page<NewsPost>, ApiCallError> ApiClient::news(std::string_view slug,
                                                            const PageQuery& query) const {
    return call<Page<NewsPost>>(
        request(news_endpoint, with_query(url({"games", slug, "news"}), query)));
}

std::expected<Me, ApiCallError> ApiClient::me() const {
    return call<Me>(request(me_endpoint, url({"me"})));
}

std::expected<LibraryResponse, ApiCallError> ApiClient::library() const {
    return call<LibraryResponse>(request(library_endpoint, url({"library"})));
}

std::expected<OwnershipResponse, ApiCallError> ApiClient::claim(std::string_view slug) const {
    // A post without a body: the slug in the path is all that the client has to say.
    return call<OwnershipResponse>(request(claim_endpoint, url({"games", slug, "claim"})));
}

std::expected<CurrentBuildResponse, ApiCallError> ApiClient::current_build(
    std::string_view slug, contracts::Platform platform, contracts::GameChannel channel) const {
    auto target =
        with_query(url({"games", slug, "builds", "current"}), CurrentBuildQuery{platform, channel});
    return call<CurrentBuildResponse>(request(current_build_endpoint, target));
}

std::expected<ChunkUrlsResponse, ApiCallError> ApiClient::chunk_urls(
    std::string_view build_id, std::span<const std::string> sha256s) const {
    // Checked before any request is sent. Exactly the maximum is allowed, and an empty list goes
    // through. The status is 0 because no server answer stands behind this error.
    if (sha256s.size() > max_chunk_links_per_call) {
        return std::unexpected(ApiCallError::server(0, failures::too_many_chunks,
                                                    {std::to_string(max_chunk_links_per_call)}));
    }
    // The body owns its strings, so the hashes are copied out of the caller's span.
    ChunkUrlsRequest body{std::vector<std::string>(sha256s.begin(), sha256s.end())};
    return call<ChunkUrlsResponse>(
        request(chunk_urls_endpoint, url({"builds", build_id, "chunk-urls"}), json_body(body)));
}

std::expected<PlaytimeResponse, ApiCallError> ApiClient::report_playtime(
    const PlaytimeRequest& body) const {
    return call<PlaytimeResponse>(request(playtime_endpoint, url({"playtime"}), json_body(body)));
}

std::expected<SaveSlotsResponse, ApiCallError> ApiClient::save_slots(std::string_view slug) const {
    return call<SaveSlotsResponse>(request(save_slots_endpoint, url({"games", slug, "saves"})));
}

// slug and slot are segments of their own in the path, while the details of the upload go in the
// body. After a network error the caller has to decide whether to start again.
std::expected<SaveUploadResponse, ApiCallError> ApiClient::start_save_upload(
    std::string_view slug, std::string_view slot, const SaveUploadRequest& body) const {
    return call<SaveUploadResponse>(request(
        start_upload_endpoint, url({"games", slug, "saves", slot, "uploads"}), json_body(body)));
}

// The path names the revision and there is no body. The commit isn't repeated after a network
// error, so the caller can't tell from that error whether it took place.
std::expected<SaveRevision, ApiCallError> ApiClient::commit_save_upload(
    std::string_view slug, std::string_view slot, std::string_view revision_id) const {
    return call<SaveRevision>(
        request(commit_upload_endpoint,
                url({"games", slug, "saves", slot, "revisions", revision_id, "commit"})));
}

// The path matches the commit's up to the last segment, but this is a read and can be retried.
std::expected<SaveRevisionUrlResponse, ApiCallError> ApiClient::save_revision_url(
    std::string_view slug, std::string_view slot, std::string_view revision_id) const {
    return call<SaveRevisionUrlResponse>(
        request(revision_url_endpoint,
                url({"games", slug, "saves", slot, "revisions", revision_id, "url"})));
}

}  // namespace api

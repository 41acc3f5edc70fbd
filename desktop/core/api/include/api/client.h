// ApiClient: the one HTTPS client through which the core reaches the launcher's server API.
// It owns the base address, attaches the bearer token, retries transient failures within fixed
// bounds (waiting through an injectable sleeper), refreshes the token once after a 401, turns
// every failure into one ApiCallError, fetches signed links within a size limit, and offers
// every server endpoint as one operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/call_error.h"
#include "api/plain_client.h"
#include "api/token_provider.h"
#include "contracts/enums.h"
#include "json/json.h"
#include "net/http_client.h"
#include "net/sleeper.h"
#include "net/url.h"
#include "tovrin/build_config.h"
#include "wire/build.h"
#include "wire/games.h"
#include "wire/library.h"
#include "wire/news.h"
#include "wire/ownership.h"
#include "wire/page.h"
#include "wire/saves.h"
#include "wire/user.h"

namespace api {

// The built-in address of the server; the account settings normally give the address.
inline constexpr std::string_view default_base_url = tovrin::build_config::api_url;

struct ApiConfig {
    std::string base_url{default_base_url};                       // "api/v1" is appended under it
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // one whole exchange
    std::chrono::nanoseconds retry_backoff = std::chrono::milliseconds(500);
    std::uint32_t max_retries = 2;  // after the first attempt
    bool allow_plain_http = false;  // accept an http base on a loopback host
    // Requested at exit: the call in flight ends as a network failure ("cancelled"), a retry
    // wait ends, and no call is retried or sent after it.
    std::stop_token stop = {};
};

struct ApiRequest {
    net::Method method = net::Method::get;
    net::Url url;
    std::optional<json::Value> body;  // sent as compact JSON text
    bool retryable = false;
    AuthMode auth = AuthMode::none;
};

struct ApiAnswer {
    std::uint16_t status = 0;
    std::string body;
};

struct FetchedBody {
    std::optional<std::string> content_type;  // absent when missing or not visible ASCII
    std::string body;
};

// A 429 or 5xx answer is retried only when its wait is at most this long.
inline constexpr std::chrono::seconds longest_retry_wait{10};

// The error of an answer outside 200..299, checked in this order: a 409 that is a complete
// save-conflict answer; 404; the server's own error body; "http-{status}".
ApiCallError error_from_status(std::uint16_t status, std::string_view body);

// The Retry-After header as whole seconds: visible ASCII only, blanks trimmed, an unsigned
// decimal number with an optional "+". An HTTP date, and anything else, gives nothing.
std::optional<std::chrono::nanoseconds> parse_retry_after(const net::ResponseHead& head);

// base x 2^n, the factor an unsigned 32-bit number that stops growing at 2^32 - 1, the product
// saturating at the longest duration.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, std::uint32_t n);

// The URL with the query record's fields (a JSON object; keys in sorted order) added as
// form-encoded pairs: null values left out, texts as they are, anything else as its JSON text.
// No pairs, or a value that is not an object, leave the URL without a query.
net::Url with_query(net::Url url, const json::Value& query);
template <json::HasCodec Q>
net::Url with_query(net::Url url, const Q& query) {
    return with_query(std::move(url), json::to_value(query));
}

// A request record as the JSON value sent as a body.
template <json::HasCodec T>
json::Value json_body(const T& record) {
    return json::to_value(record);
}

class ApiClient {
  public:
    // Fails with Network "the server address must start with https://" when the base address
    // is not secure by `net::is_secure_url` with the config's allow-plain-http flag.
    static std::expected<std::shared_ptr<ApiClient>, ApiCallError> create(
        ApiConfig config, std::shared_ptr<TokenProvider> tokens,
        std::shared_ptr<net::Sleeper> sleeper = net::system_sleeper());

    const ApiConfig& config() const { return config_; }

    // This client with its tokens from `tokens` instead (one bound to an account, say): the same
    // address, limits and connections, so making one sends nothing and costs no connection. A
    // failure of `tokens` fails only the calls that require a token; the others go without one.
    std::shared_ptr<const ApiClient> with_tokens(std::shared_ptr<TokenProvider> tokens) const;

    // {base}/api/v1/ and the segments, each percent-encoded as exactly one segment; a base
    // ending in "/" gives the same URL as one without.
    net::Url url(std::initializer_list<std::string_view> segments) const;

    // One call: token, retries, the one refresh after a 401, the error mapping.
    std::expected<ApiAnswer, ApiCallError> send(const ApiRequest& request) const;

    // `send`, then the whole body read as one record of type T (Decode when it is not).
    template <json::HasCodec T>
    std::expected<T, ApiCallError> call(const ApiRequest& request) const {
        auto answer = send(request);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        auto record = json::read<T>(answer->body);
        if (!record) {
            return std::unexpected(ApiCallError(ApiCallError::Decode{record.error().message()}));
        }
        return std::move(*record);
    }

    // A GET of an absolute link the server handed out, without token or retries, refused
    // (NotFound, no request) when the link is not secure; a body above `limit` bytes fails
    // with Decode "too large".
    std::expected<FetchedBody, ApiCallError> fetch(std::string_view url, std::uint64_t limit) const;
    // The same through another client with its own time limits (the cloud-save storage's).
    std::expected<FetchedBody, ApiCallError> fetch(std::string_view url, std::uint64_t limit,
                                                   const net::HttpClient& via) const;

    // ---- endpoints ----
    std::expected<Page<GameSummary>, ApiCallError> games(const PageQuery& query) const;
    std::expected<GameDetail, ApiCallError> game(std::string_view slug) const;
    std::expected<Page<NewsPost>, ApiCallError> news(std::string_view slug,
                                                     const PageQuery& query) const;
    std::expected<Me, ApiCallError> me() const;
    std::expected<LibraryResponse, ApiCallError> library() const;
    std::expected<OwnershipResponse, ApiCallError> claim(std::string_view slug) const;
    std::expected<CurrentBuildResponse, ApiCallError> current_build(
        std::string_view slug, contracts::Platform platform, contracts::GameChannel channel) const;
    // More than 256 digests fail at once with Server "too-many-chunks", status 0.
    std::expected<ChunkUrlsResponse, ApiCallError> chunk_urls(
        std::string_view build_id, std::span<const std::string> sha256s) const;
    std::expected<PlaytimeResponse, ApiCallError> report_playtime(
        const PlaytimeRequest& request) const;
    std::expected<SaveSlotsResponse, ApiCallError> save_slots(std::string_view slug) const;
    std::expected<SaveUploadResponse, ApiCallError> start_save_upload(
        std::string_view slug, std::string_view slot, const SaveUploadRequest& request) const;
    std::expected<SaveRevision, ApiCallError> commit_save_upload(
        std::string_view slug, std::string_view slot, std::string_view revision_id) const;
    std::expected<SaveRevisionUrlResponse, ApiCallError> save_revision_url(
        std::string_view slug, std::string_view slot, std::string_view revision_id) const;

  private:
    ApiClient(ApiConfig config, net::Url base, std::shared_ptr<const net::HttpClient> api_http,
              std::shared_ptr<const net::HttpClient> fetch_http,
              std::shared_ptr<TokenProvider> tokens, std::shared_ptr<net::Sleeper> sleeper);

    ApiConfig config_;
    net::Url base_;
    // Shared with the clients made by `with_tokens`.
    std::shared_ptr<const net::HttpClient> api_http_;
    std::shared_ptr<const net::HttpClient> fetch_http_;
    std::shared_ptr<TokenProvider> tokens_;
    std::shared_ptr<net::Sleeper> sleeper_;
};

}  // namespace api

// GCC 12 at -O3 wrongly reports the error variant moved into an unexpected as maybe
// uninitialised, inside the standard headers (as in the envelope), so the whole file is covered.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "api/client.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "api/failures.h"
#include "base/ascii.h"
#include "net/encoding.h"

namespace api {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view insecure_base_text = "the server address must start with https://";
// What an exchange ended by the stop token says (the transport's own word for it).
constexpr std::string_view cancelled_text = "cancelled";

ApiCallError network(std::string text) {
    return ApiCallError(ApiCallError::Network{std::move(text)});
}
ApiCallError not_signed_in() {
    return ApiCallError(ApiCallError::NotSignedIn{});
}

// These statuses may be tried again: 429 and 500 to 599.
bool is_retry_status(std::uint16_t status) {
    return status == 429 || (status >= 500 && status <= 599);
}
bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Printable ASCII and tabs.
bool is_visible_ascii(std::string_view text) {
    // Taking the byte as unsigned matters: where char is signed, a byte such as 0xFF would be -1
    // and pass the `< 0x80` test.
    return std::ranges::all_of(
        text, [](unsigned char c) { return c == '\t' || (c < 0x80 && !ascii::is_control(c)); });
}

// A token that could break the header it travels in is never sent.
bool is_sendable_token(std::string_view token) {
    // Bytes from 0x80 up are let through; control characters, line breaks among them, are not.
    return std::ranges::none_of(token, [](unsigned char c) { return ascii::is_control(c); });
}

// Reads one API answer: the head decides whether the body is wanted at all.
class AnswerReader final : public net::ResponseReader {
  public:
    template <class Decide>
    explicit AnswerReader(Decide decide) : decide_(std::move(decide)) {}

    bool on_head(const net::ResponseHead& head) override {
        // Kept even when the body is declined, because `send` reads the status from it afterwards
        // and takes a missing head to mean no answer came.
        head_ = head;
        return want_body_ = decide_(head);
    }
    bool on_body(std::string_view piece) override {
        body_.append(piece);
        return true;
    }

    const std::optional<net::ResponseHead>& head() const { return head_; }
    bool want_body() const { return want_body_; }
    std::string take_body() { return std::move(body_); }

  private:
    std::function<bool(const net::ResponseHead&)> decide_;
    std::optional<net::ResponseHead> head_;
    bool want_body_ = false;
    std::string body_;
};

// Reads a fetched link within a size limit.
class LimitedReader final : public net::ResponseReader {
  public:
    explicit LimitedReader(std::uint64_t limit) : limit_(limit) {}

    bool on_head(const net::ResponseHead& head) override {
        // Recorded before any early return, so that `fetch` can tell a refusal from no answer.
        status_ = head.status;
        if (!is_success(head.status)) {
            return false;  // the body of a refusal is not read
        }
        if (const std::string* type = head.find("content-type"); type && is_visible_ascii(*type)) {
            content_type_ = *type;
        }
        // An announced size over the limit stops the download before any of the body is read.
        // Without an announced size, the check in `on_body` alone keeps the limit.
        if (auto length = head.content_length(); length && *length > limit_) {
            too_large_ = true;
            return false;
        } else if (length) {
            body_.reserve(*length);  // one block of the announced size, never a doubling
        }
        return true;
    }
    bool on_body(std::string_view piece) override {
        // The subtraction cannot wrap, since `body_` never grows past `limit_`. With a limit of 10
        // and 8 bytes held, a piece of 2 is taken and a piece of 3 ends the read.
        if (piece.size() > limit_ - body_.size()) {
            too_large_ = true;
            return false;
        }
        body_.append(piece);
        return true;
    }

    std::optional<std::uint16_t> status() const { return status_; }
    bool too_large() const { return too_large_; }
    FetchedBody take() { return FetchedBody{std::move(content_type_), std::move(body_)}; }

  private:
    std::uint64_t limit_;
    std::optional<std::uint16_t> status_;
    std::optional<std::string> content_type_;
    bool too_large_ = false;
    std::string body_;
};

}  // namespace

// ---- free functions ----

std::expected<net::HttpClient, net::HttpFailure> build_plain_client(nanoseconds timeout,
                                                                    bool allow_plain_http) {
    net::HttpClientOptions options;
    options.total_timeout = timeout;
    options.connect_timeout = std::chrono::seconds(10);
    // API requests can carry the bearer token, so they are not sent on to another address.
    options.max_redirects = 0;
    options.allow_plain_http = allow_plain_http;
    return net::HttpClient::build(options);
}

ApiCallError error_from_status(std::uint16_t status, std::string_view body) {
    // A 409 counts as a save conflict only if its body holds a readable conflict head; otherwise
    // it goes on to the general handling below. A 404 is NotFound whatever its body says.
    if (status == 409) {
        if (auto head = save_conflict_head(body)) {
            return ApiCallError(ApiCallError::SaveConflict{SaveConflictHead{std::move(*head)}});
        }
    } else if (status == 404) {
        return ApiCallError(ApiCallError::NotFound{});
    }
    if (auto refusal = json::read<ApiError>(body)) {
        return ApiCallError(ApiCallError::Server{status, std::move(refusal->error.code),
                                                 std::move(refusal->error.message)});
    }
    // The body was not the API's error format, for example a proxy's HTML page, so the status
    // number is all there is to tell.
    return ApiCallError::server(status, failures::bare_status, {std::to_string(status)});
}

std::optional<nanoseconds> parse_retry_after(const net::ResponseHead& head) {
    const std::string* raw = head.find("retry-after");
    // Null means no usable header, and the caller then falls back to its own backoff.
    if (raw == nullptr || !is_visible_ascii(*raw)) {
        return std::nullopt;
    }
    std::string_view text = ascii::trim(*raw);  // spaces and tabs: no other blank got past
    // A leading plus is accepted, so "+5" reads as five seconds.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    const std::optional<std::uint64_t> parsed = ascii::parse_unsigned(text);
    if (!parsed) {
        return std::nullopt;  // not a number, or one that does not fit 64 bits
    }
    const std::uint64_t seconds = *parsed;
    // The largest whole number of seconds that fits in 64-bit nanoseconds, 9,223,372,036. Anything
    // larger would overflow in the conversion on return.
    constexpr auto most_seconds =
        static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
    if (seconds > most_seconds) {
        return nanoseconds::max();  // far beyond any wait that is taken
    }
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

nanoseconds backoff(nanoseconds base, std::uint32_t n) {
    // The wait doubles with each step: a base of 500 ms gives 500 ms for n = 0, 1 s for n = 1 and
    // 4 s for n = 3. From 32 on the factor stays at 2^32 - 1, which also keeps the shift below the
    // width of the type.
    const std::uint64_t factor = n >= 32 ? 0xFFFF'FFFFull : (std::uint64_t{1} << n);
    std::int64_t product = 0;
    if (base.count() < 0) {
        return nanoseconds::zero();
    }
    // A product too big for 64 bits becomes the longest duration instead of wrapping to a negative
    // one.
    if (__builtin_mul_overflow(base.count(), static_cast<std::int64_t>(factor), &product)) {
        return nanoseconds::max();
    }
    return nanoseconds(product);
}

net::Url with_query(net::Url url, const json::Value& query) {
    // Anything but an object, null included, leaves the address as it was.
    if (!query.is_object()) {
        return url;
    }
    net::QueryPairs pairs;
    for (const auto& member : query.as_object()) {
        const json::Value& value = member.value;
        // A null member means the parameter was not given, so it is left out rather than sent as
        // the text "null".
        if (value.is_null()) {
            continue;
        }
        // Strings go in without JSON quotes, other values as compact JSON: {"q":"a
        // b","page":2,"x":null} adds q with the text a b, and page with 2.
        pairs.emplace_back(std::string(member.name()),
                           value.is_string() ? std::string(value.as_string())
                                             : json::write_value(value, json::Style::compact));
    }
    net::append_query_pairs(url, pairs);
    return url;
}

// ---- ApiClient ----

ApiClient::ApiClient(ApiConfig config, net::Url base,
                     std::shared_ptr<const net::HttpClient> api_http,
                     std::shared_ptr<const net::HttpClient> fetch_http,
                     std::shared_ptr<TokenProvider> tokens, std::shared_ptr<net::Sleeper> sleeper)
    : config_(std::move(config)),
      base_(std::move(base)),
      api_http_(std::move(api_http)),
      fetch_http_(std::move(fetch_http)),
      tokens_(std::move(tokens)),
      sleeper_(std::move(sleeper)) {}

std::expected<std::shared_ptr<ApiClient>, ApiCallError> ApiClient::create(
    ApiConfig config, std::shared_ptr<TokenProvider> tokens,
    std::shared_ptr<net::Sleeper> sleeper) {
    // The address is checked once here; `url` builds each API address on this parsed base.
    auto base = net::parse_url(config.base_url);
    if (!base || !net::is_secure_url(*base, config.allow_plain_http)) {
        return std::unexpected(network(std::string(insecure_base_text)));
    }
    net::HttpClientOptions fetch_options;
    fetch_options.total_timeout = config.timeout;
    fetch_options.connect_timeout = std::chrono::seconds(10);
    // Links given to `fetch` may redirect up to three times, unlike API requests; they carry no
    // token. The two needs differ, hence two HTTP clients.
    fetch_options.max_redirects = 3;
    fetch_options.allow_plain_http = config.allow_plain_http;
    auto fetch_http = net::HttpClient::build(fetch_options);
    if (!fetch_http) {
        return std::unexpected(network(fetch_http.error().message()));
    }
    auto api_http = build_plain_client(config.timeout, config.allow_plain_http);
    if (!api_http) {
        return std::unexpected(network(api_http.error().message()));
    }
    // A caller may pass its own sleeper to control the waits between retries; null selects the
    // system's.
    if (!sleeper) {
        sleeper = net::system_sleeper();
    }
    return std::shared_ptr<ApiClient>(
        new ApiClient(std::move(config), std::move(*base),
                      std::make_shared<const net::HttpClient>(std::move(*api_http)),
                      std::make_shared<const net::HttpClient>(std::move(*fetch_http)),
                      std::move(tokens), std::move(sleeper)));
}

std::shared_ptr<const ApiClient> ApiClient::with_tokens(
    std::shared_ptr<TokenProvider> tokens) const {
    // The new client shares both HTTP clients and the sleeper, and copies the settings with their
    // stop token, so stopping one stops both. Only the source of tokens differs.
    return std::shared_ptr<const ApiClient>(
        new ApiClient(config_, base_, api_http_, fetch_http_, std::move(tokens), sleeper_));
}

net::Url ApiClient::url(std::initializer_list<std::string_view> segments) const {
    net::Url url = base_;
    // A base address ending in a slash has an empty last segment. Dropping it makes both "/base"
    // and "/base/" lead to "/base/api/v1" without a doubled slash.
    if (!url.path.empty() && url.path.back().empty()) {
        url.path.pop_back();
    }
    url.path.emplace_back("api");
    url.path.emplace_back("v1");
    for (std::string_view segment : segments) {
        // Each segment is encoded on its own, so callers pass raw slugs and ids.
        url.path.push_back(net::encode_path_segment(segment));
    }
    return url;
}

// Sends one API request, repeating it as needed, and returns the body of a 2xx answer or the
// failure. Two kinds of repeat are kept apart: transient failures use up `attempt` and need a
// retryable request, while a rejected token allows one refresh for any request. The token is a
// local, so a renewed one replaces it for the remaining attempts.
std::expected<ApiAnswer, ApiCallError> ApiClient::send(const ApiRequest& request) const {
    // 1. The token.
    std::optional<std::string> token;
    if (request.auth != AuthMode::none && tokens_) {
        auto got = tokens_->access_token();
        // Without a token, an optional request goes on anonymously, even if the provider failed. A
        // required one ends here, with the provider's own error if it gave one.
        if (got && *got) {
            token = std::move(**got);
        } else if (request.auth == AuthMode::required) {
            if (!got) {
                return std::unexpected(std::move(got.error()));
            }
            return std::unexpected(not_signed_in());
        }
    } else if (request.auth == AuthMode::required) {
        return std::unexpected(not_signed_in());
    }

    // Address and body are written out once, as they are the same on every attempt; only the token
    // can change.
    const std::string target = request.url.serialize();
    std::optional<std::string> body_text;
    if (request.body) {
        body_text = json::write_value(*request.body, json::Style::compact);
    }

    // Counts the retries made so far. With `max_retries` at 2, attempts 0 and 1 may be followed by
    // another, so at most three requests go out, not counting a repeat after a token refresh.
    std::uint32_t attempt = 0;
    bool refreshed = false;
    while (true) {
        // Checked before every attempt. The sleeps below ignore their result because a stop that
        // cuts them short is noticed here.
        if (config_.stop.stop_requested()) {
            return std::unexpected(network(std::string(cancelled_text)));
        }
        // 2. Whether this attempt may be followed by another.
        const bool retry_allowed = request.retryable && attempt < config_.max_retries;

        // 3. The request.
        net::HttpRequest http{request.method,
                              target,
                              {{"accept", "application/json"}},
                              body_text,
                              !request.retryable};
        if (token) {
            // Checked inside the loop, since a refresh may have brought a different token.
            if (!is_sendable_token(*token)) {
                return std::unexpected(network("the access token can't be sent"));
            }
            http.headers.push_back({"authorization", "Bearer " + *token});
        }
        if (body_text) {
            http.headers.push_back({"content-type", "application/json"});
        }
        // Set by the reader's callback when it decides on a retry, and read after the exchange. It
        // is declared inside the loop so that no wait carries over from an earlier attempt.
        std::optional<nanoseconds> status_wait;
        AnswerReader reader([&](const net::ResponseHead& head) {
            // A 401 is settled by its status alone, so its body is not read.
            if (head.status == 401) {
                return false;
            }
            if (is_retry_status(head.status) && retry_allowed) {
                nanoseconds wait =
                    parse_retry_after(head).value_or(backoff(config_.retry_backoff, attempt));
                // If the server asks for more than the longest wait, the call does not sleep: the
                // body is read and the refusal is returned at once.
                if (wait <= longest_retry_wait) {
                    status_wait = wait;
                    return false;
                }
            }
            return true;
        });
        auto performed = api_http_->perform(http, reader, config_.stop);

        // 4. No answer.
        if (!reader.head()) {
            // An exchange can end without a head and without an error; a default failure then
            // supplies the message.
            const net::HttpFailure failure = performed ? net::HttpFailure{} : performed.error();
            if (retry_allowed && !config_.stop.stop_requested()) {
                // The counter goes up first, hence `attempt - 1` in the wait: the first retry
                // waits the plain base, the second twice that.
                ++attempt;
                (void)sleeper_->sleep_unless_stopped(backoff(config_.retry_backoff, attempt - 1),
                                                     config_.stop);
                continue;
            }
            return std::unexpected(network(failure.message()));
        }
        const std::uint16_t status = reader.head()->status;

        // 5. The token was rejected: one refresh, then once more with the new token.
        if (status == 401) {
            // A 401 to a request without a token leaves nothing to refresh, and a second one after
            // a refresh ends the call, so the loop cannot go round on rejections.
            if (!token || refreshed) {
                return std::unexpected(not_signed_in());
            }
            refreshed = true;
            // The rejected token is passed along, so the provider knows which one the server
            // refused.
            auto renewed = tokens_->refresh_after_rejection(*token);
            if (renewed && *renewed) {
                token = std::move(**renewed);
            } else if (request.auth == AuthMode::optional) {
                token.reset();  // a catalogue read goes on without a token
            } else if (!renewed) {
                return std::unexpected(std::move(renewed.error()));
            } else {
                return std::unexpected(not_signed_in());
            }
            // `attempt` is left alone: this repeat does not count as a retry and happens even when
            // the request is not retryable.
            continue;
        }

        // 6. A transient refusal with a short enough wait.
        if (status_wait) {
            // The wait was worked out from the old count in the callback, so increasing it here
            // does not change it.
            ++attempt;
            (void)sleeper_->sleep_unless_stopped(*status_wait, config_.stop);
            continue;
        }

        // 7. The body broke off.
        if (!performed) {
            // The head had arrived but the body is incomplete, so this is reported as a network
            // failure and not retried. It comes after the 401 and retry branches, which need only
            // the head.
            return std::unexpected(network(performed.error().message()));
        }

        // 8. The answer.
        std::string body = reader.take_body();
        if (is_success(status)) {
            return ApiAnswer{status, std::move(body)};
        }
        // Also reached by a 429 or 5xx once no retry is left or the asked wait is too long.
        return std::unexpected(error_from_status(status, body));
    }
}

std::expected<FetchedBody, ApiCallError> ApiClient::fetch(std::string_view url,
                                                          std::uint64_t limit) const {
    // Uses the client that follows redirects; the other overload lets the caller choose one.
    return fetch(url, limit, *fetch_http_);
}

std::expected<FetchedBody, ApiCallError> ApiClient::fetch(std::string_view url, std::uint64_t limit,
                                                          const net::HttpClient& via) const {
    auto parsed = net::parse_url(url);
    // A link that cannot be parsed, or is not secure under the settings, is reported as NotFound
    // and no request is made.
    if (!parsed || !net::is_secure_url(*parsed, config_.allow_plain_http)) {
        return std::unexpected(ApiCallError(ApiCallError::NotFound{}));
    }
    // No headers are set, so the access token never goes to the host of the link. The request is
    // made once, without the retries of `send`.
    net::HttpRequest http{net::Method::get, parsed->serialize(), {}, std::nullopt};
    LimitedReader reader(limit);
    auto performed = via.perform(http, reader, config_.stop);
    if (!performed) {
        return std::unexpected(network(performed.error().message()));
    }
    if (!reader.status()) {
        return std::unexpected(network(net::HttpFailure{}.message()));
    }
    if (!is_success(*reader.status())) {
        // The refusal's body was not read, so only the status decides: 404 gives NotFound, 503 a
        // server error that names just the status.
        return std::unexpected(error_from_status(*reader.status(), ""));
    }
    if (reader.too_large()) {
        // Comes after the status check because the limit applies to successful answers only. No
        // partial body is handed out.
        return std::unexpected(ApiCallError(ApiCallError::Decode{"too large"}));
    }
    return reader.take();
}

}  // namespace api

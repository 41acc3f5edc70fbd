// net::HttpClient: the launcher's one wrapper around libcurl. It owns the process-wide curl
// initialisation, a pool of open connections shared by every request of one client, and the
// transport rules that never change: certificate checks always on, https only (plain http only
// when the client allows it, and only the caller can let a loopback address through), a proxy
// from the environment unless plain http is allowed, no error text that could carry a URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// "TovrinLauncher/{version} ({os}; {arch})" for this build.
inline constexpr std::string_view user_agent = "TovrinLauncher/0.1.0 (linux; x86_64)";

enum class Method { get, post, put };

struct Header {
    std::string name;
    std::string value;
};

struct HttpRequest {
    Method method = Method::get;
    std::string url;  // absolute; the caller has already checked it
    std::vector<Header> headers;
    std::optional<std::string> body;  // sent as given, with its length
    // Sent on a new connection: libcurl silently resends a request whose reused connection
    // turns out to be dead, which a request that must reach the server at most once can't have.
    bool at_most_once = false;
};

// The status line and headers of the final answer (after any followed redirects).
struct ResponseHead {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // names in lower case, values without surrounding blanks

    // The first header of that name (any case), or nullptr.
    const std::string* find(std::string_view name) const;
    // The announced body length, when the answer gives a valid Content-Length.
    std::optional<std::uint64_t> content_length() const;
};

struct HttpResponse {
    ResponseHead head;
    std::string body;
};

// A transport failure: no answer, or an answer that broke off. Only the libcurl code is kept,
// so no text made from it can carry the URL of the request.
struct HttpFailure {
    int curl_code = 0;  // a CURLcode

    // Always "network".
    std::string code() const { return "network"; }
    // "timed out", "can't connect", "cancelled", or libcurl's own text for the failure's code.
    std::string message() const;

    bool timed_out() const;
    // The caller's stop token asked the exchange to end.
    bool cancelled() const;
    // No connection was made: the name did not resolve, the connection was refused, or the
    // TLS handshake or the certificate check failed.
    bool connect_failed() const;
};

// The caller's side of one exchange.
class ResponseReader {
  public:
    virtual ~ResponseReader() = default;
    // Called once with the final answer's head; false ends the exchange without the body.
    virtual bool on_head(const ResponseHead& head) = 0;
    // Called for each piece of the body; false ends the exchange there.
    virtual bool on_body(std::string_view piece) = 0;
};

// A body that arrives slower than `bytes_per_second`, averaged over `period`, ends the exchange
// as timed out: without a total limit, a stalled connection would otherwise wait forever.
struct LowSpeedLimit {
    std::uint32_t bytes_per_second = 1;
    std::chrono::seconds period{60};
};

struct HttpClientOptions {
    // The whole exchange, body included; none: no limit, a body may take as long as it keeps
    // arriving.
    std::optional<std::chrono::nanoseconds> total_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // The wait, once connected, for the head of each answer; none: only the total limit.
    std::optional<std::chrono::nanoseconds> head_timeout;
    std::uint32_t max_redirects = 0;  // 0: a 3xx answer is returned as it is; never off https
    bool allow_plain_http = false;    // also means: no proxy at all
    // The User-Agent header: none sends `user_agent` above, an empty text sends none.
    std::optional<std::string> user_agent;
    // The largest body piece handed to a reader; 0 keeps libcurl's own size.
    std::size_t body_piece_size = 0;
    // None: no speed limit.
    std::optional<LowSpeedLimit> low_speed;
};

class HttpClient {
  public:
    // Initialises libcurl once per process. An extra CA file named by SSL_CERT_FILE (read now)
    // is trusted in place of the system bundle, as OpenSSL does.
    static std::expected<HttpClient, HttpFailure> build(const HttpClientOptions& options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    const HttpClientOptions& options() const;

    // Runs one exchange, handing the answer to `reader`. Fails only on a transport failure;
    // an exchange that the reader ended is not a failure, one that `stop` ended is
    // `cancelled()`. Safe to call from many threads.
    std::expected<void, HttpFailure> perform(const HttpRequest& request, ResponseReader& reader,
                                             std::stop_token stop = {}) const;

    // One exchange with the whole body kept in memory; `stop` ends it as `cancelled()`.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request,
                                                  std::stop_token stop = {}) const;

  private:
    struct Shared;
    explicit HttpClient(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> shared_;
};

}  // namespace net

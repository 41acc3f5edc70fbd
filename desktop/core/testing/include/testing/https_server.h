// HttpsServer: a real HTTPS server on 127.0.0.1 (cpp-httplib with the per-run test CA) whose
// answers a test scripts with one handler, and which records every request it receives and
// how many TLS connections it accepted. The handler sees this header's small request and
// response types, so a test that includes it does not compile the server library's header.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class DataSink;
}

namespace core::testing {

// Header names compare without regard to ASCII case, as HTTP wants.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
    std::string method;
    std::string path;    // decoded, without the query
    std::string target;  // the raw request target: path and query exactly as sent
    std::string body;
    Headers headers;

    std::string header(std::string_view name) const;  // "" when absent
    bool has_header(std::string_view name) const;
};

// Where a streamed answer writes its body; valid only during the provider's call.
class DataSink {
  public:
    explicit DataSink(httplib::DataSink& sink) : sink_(sink) {}

    bool write(const char* data, std::size_t size);
    void done();  // ends a chunked body
    bool is_writable() const;

  private:
    httplib::DataSink& sink_;
};

// What the handler answers; anything left unset keeps the server library's default.
struct Response {
    // Writes the part of the body from `offset`, at most `length` bytes; false aborts.
    using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink&)>;
    // Writes the body from `offset` on, calling `done()` at its end; false aborts.
    using ChunkedContentProvider = std::function<bool(std::size_t offset, DataSink&)>;

    int status = -1;  // -1: the server library decides (200, or 206 for a ranged request)
    Headers headers;
    std::string body;
    std::string content_type;  // with the body or a provider
    std::size_t content_length = 0;
    ContentProvider content_provider;
    ChunkedContentProvider chunked_content_provider;

    void set_header(std::string name, std::string value);
    void set_content(std::string content, std::string type);
    // Location and a 3xx status (302 when `redirect_status` is not one).
    void set_redirect(std::string url, int redirect_status = 302);
    void set_content_provider(std::size_t length, std::string type, ContentProvider provider);
    void set_chunked_content_provider(std::string type, ChunkedContentProvider provider);
};

class HttpsServer {
  public:
    using Handler = std::function<void(const Request&, Response&)>;

    // Binds 127.0.0.1 on a port the system chooses and starts serving every method and path
    // with `handler`. Throws when the server cannot start.
    explicit HttpsServer(Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const;
    // "https://127.0.0.1:{port}"
    std::string base_url() const;

    std::vector<Request> requests() const;
    std::size_t request_count() const;
    // TLS connections the server accepted so far.
    long accepted_connections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens: a connection to it is refused. The port stays
// bound (never listening) for the object's lifetime, so a test running in parallel cannot
// take it in the meantime.
class UnusedLoopbackPort {
  public:
    // Throws when no port can be bound.
    UnusedLoopbackPort();
    ~UnusedLoopbackPort();
    UnusedLoopbackPort(const UnusedLoopbackPort&) = delete;
    UnusedLoopbackPort& operator=(const UnusedLoopbackPort&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:{port}"
    std::string base_url() const;

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace core::testing

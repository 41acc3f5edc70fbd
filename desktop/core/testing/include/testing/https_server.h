// HttpsServer: a real HTTPS server on 127.0.0.1 (cpp-httplib with the per-run test CA) whose
// answers a test scripts with one handler, and which records every request it receives and
// how many TLS connections it accepted.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // the raw request target: path and query exactly as sent
    std::string body;
    httplib::Headers headers;

    std::string header(const std::string& name) const;  // "" when absent
    bool has_header(const std::string& name) const;
};

class HttpsServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds 127.0.0.1 on a port the system chooses and starts serving every method and path
    // with `handler`. Throws when the server cannot start.
    explicit HttpsServer(Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:{port}"
    std::string base_url() const;

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // TLS connections the server accepted so far.
    long accepted_connections() const;

  private:
    void record(const httplib::Request& request);

    httplib::SSLServer server_;
    Handler handler_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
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

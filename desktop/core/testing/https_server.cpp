#include "testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "testing/test_pki.h"

namespace core::testing {

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const {
    return headers.find(name) != headers.end();
}

HttpsServer::HttpsServer(Handler handler)
    : server_(test_pki().cert_file.c_str(), test_pki().key_file.c_str()),
      handler_(std::move(handler)) {
    if (!server_.is_valid()) {
        throw std::runtime_error("test HTTPS server: certificate not accepted");
    }
    auto serve = [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        handler_(request, response);
    };
    const std::string any = ".*";
    server_.Get(any, serve);
    server_.Post(any, serve);
    server_.Put(any, serve);
    server_.Delete(any, serve);
    server_.Patch(any, serve);
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test HTTPS server: cannot bind 127.0.0.1");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so wait for it.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpsServer::~HttpsServer() {
    server_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string HttpsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void HttpsServer::record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.target, request.body, request.headers});
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

long HttpsServer::accepted_connections() const {
    return SSL_CTX_sess_accept(server_.ssl_context());
}

UnusedLoopbackPort::UnusedLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        throw std::runtime_error("socket");
    }
    // Without SO_REUSEADDR no other socket can bind the port while this one holds it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
    }
    port_ = ntohs(address.sin_port);
}

UnusedLoopbackPort::~UnusedLoopbackPort() {
    ::close(fd_);
}

std::string UnusedLoopbackPort::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

}  // namespace core::testing

#include "testing/https_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/test_pki.h"

namespace core::testing {

namespace {

// Bytes outside A to Z pass through unchanged, whatever the locale. This also avoids std::tolower,
// which is undefined for negative char values.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The copy lets the record outlive httplib's request, which ends with the exchange. The target
// still has the query string that the path lacks.
Request request_of(const httplib::Request& request) {
    Request copy{request.method, request.path, request.target, request.body, {}};
    for (const auto& [name, value] : request.headers) {
        copy.headers.emplace(name, value);
    }
    return copy;
}

// Hands what the test's handler set over to the server library's response.
void answer_with(Response answer, httplib::Response& response) {
    // With -1 left in place, httplib picks the status itself, normally 200.
    if (answer.status != -1) {
        response.status = answer.status;
    }
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    // The order sets precedence: a provider of known length wins over a chunked one, and either
    // wins over a plain body.
    if (answer.content_provider) {
        // httplib calls the provider after this function has returned, so the lambda must own it;
        // a reference to the local answer would dangle.
        response.set_content_provider(
            answer.content_length, answer.content_type,
            [provider = std::move(answer.content_provider)](std::size_t offset, std::size_t length,
                                                            httplib::DataSink& sink) {
                DataSink ours(sink);
                return provider(offset, length, ours);
            });
    } else if (answer.chunked_content_provider) {
        response.set_chunked_content_provider(
            answer.content_type, [provider = std::move(answer.chunked_content_provider)](
                                     std::size_t offset, httplib::DataSink& sink) {
                DataSink ours(sink);
                return provider(offset, ours);
            });
    } else if (!answer.content_type.empty() || !answer.body.empty()) {
        response.set_content(answer.body, answer.content_type);
    }
}

}  // namespace

// Neither "Content-Type" nor "content-type" is less than the other, so an ordered container using
// this treats them as the same key.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::ranges::lexicographical_compare(
        a, b, [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

// A missing header and one with an empty value both give an empty string; has_header tells them
// apart.
std::string Request::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const {
    return headers.find(std::string(name)) != headers.end();
}

bool DataSink::write(const char* data, std::size_t size) {
    return sink_.write(data, size);
}

// A chunked provider is called again and again until it calls this, since no length tells httplib
// where the body ends.
void DataSink::done() {
    sink_.done();
}

bool DataSink::is_writable() const {
    return sink_.is_writable();
}

// emplace doesn't overwrite, so setting a name again leaves the earlier value in place.
void Response::set_header(std::string name, std::string value) {
    headers.emplace(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
}

// The old Location is erased first because emplace would not replace it. A status outside 300 to
// 399 becomes 302: 307 is kept, 200 is not.
void Response::set_redirect(std::string url, int redirect_status) {
    headers.erase("Location");
    headers.emplace("Location", std::move(url));
    status = redirect_status >= 300 && redirect_status < 400 ? redirect_status : 302;
}

void Response::set_content_provider(std::size_t length, std::string type,
                                    ContentProvider provider) {
    content_length = length;
    content_type = std::move(type);
    content_provider = std::move(provider);
}

void Response::set_chunked_content_provider(std::string type, ChunkedContentProvider provider) {
    content_type = std::move(type);
    chunked_content_provider = std::move(provider);
}

struct HttpsServer::Impl {
    explicit Impl(Handler handle)
        : server(test_pki().cert_file.c_str(), test_pki().key_file.c_str()),
          handler(std::move(handle)) {}

    void serve(const httplib::Request& request, httplib::Response& response) {
        Request seen = request_of(request);
        {
            // The lock covers only the append, so a handler can block or call requests() without
            // holding up others. Recording before answering means a client that has its reply
            // finds its request already listed.
            std::lock_guard lock(mutex);
            requests.push_back(seen);
        }
        Response answer;
        handler(seen, answer);
        answer_with(std::move(answer), response);
    }

    httplib::SSLServer server;
    // httplib serves connections on several threads, so this can run concurrently and must guard
    // its own state.
    Handler handler;
    int port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Request> requests;
};

HttpsServer::HttpsServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
    auto& server = impl_->server;
    if (!server.is_valid()) {
        throw std::runtime_error("test HTTPS server: certificate not accepted");
    }
    // The captured pointer is to the heap-allocated Impl, which stays alive until the destructor
    // has joined the listening thread.
    auto serve = [impl = impl_.get()](const httplib::Request& request,
                                      httplib::Response& response) {
        impl->serve(request, response);
    };
    const std::string any = ".*";
    server.Get(any, serve);
    server.Post(any, serve);
    server.Put(any, serve);
    server.Delete(any, serve);
    server.Patch(any, serve);
    // httplib closes a connection after a limited number of requests; a high limit leaves reuse to
    // the client, so accepted_connections() reflects what the client does.
    server.set_keep_alive_max_count(100000);
    server.set_tcp_nodelay(true);
    // The port is bound and stored before the thread starts, so port() needs no lock.
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("test HTTPS server: cannot bind 127.0.0.1");
    }
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so wait for it.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpsServer::~HttpsServer() {
    // The stop must come first: listen_after_bind() returns only then, and the join would
    // otherwise wait forever.
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int HttpsServer::port() const {
    return impl_->port;
}

std::string HttpsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<Request> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

// OpenSSL counts handshakes begun as a server, not requests: three requests over one kept-alive
// connection add 1 here and 3 to request_count().
long HttpsServer::accepted_connections() const {
    return SSL_CTX_sess_accept(impl_->server.ssl_context());
}

// The socket is bound but never listens, so connecting to the port is refused while this object
// keeps others from taking it.
UnusedLoopbackPort::UnusedLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        throw std::runtime_error("socket");
    }
    // Without SO_REUSEADDR no other socket can bind the port while this one holds it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Zero lets the kernel choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        // A throwing constructor gets no destructor call, so the descriptor is closed by hand
        // before this.
        throw std::runtime_error("bind");
    }
    // The kernel reports the port in network byte order: 8080 (0x1F90) would read as 0x901F on a
    // little-endian machine.
    port_ = ntohs(address.sin_port);
}

UnusedLoopbackPort::~UnusedLoopbackPort() {
    ::close(fd_);
}

std::string UnusedLoopbackPort::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

}  // namespace core::testing

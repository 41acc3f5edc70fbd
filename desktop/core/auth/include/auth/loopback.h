// The one-shot loopback redirect server of the sign-in: a listener on 127.0.0.1 with a port
// the system picks, a cancel signal another thread can fire, and `serve`, a poll loop that
// answers each browser request with a small fixed page and ends at the first "/callback".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/error.h"
#include "files/unique_fd.h"
#include "net/url.h"

namespace auth::loopback {

class Listener {
  public:
    // Binds 127.0.0.1, port 0; the error is the system's text.
    static std::expected<Listener, std::string> bind_loopback();

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    bool is_open() const { return static_cast<bool>(fd_); }
    void close() { fd_.reset(); }

  private:
    Listener(fsutil::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
    fsutil::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// Fired from any thread; once fired it stays fired.
class CancelSignal {
  public:
    static std::expected<CancelSignal, std::string> make();
    void fire() const;
    int fd() const { return fd_.get(); }

  private:
    explicit CancelSignal(fsutil::UniqueFd fd) : fd_(std::move(fd)) {}
    fsutil::UniqueFd fd_;
};

struct Limits {
    std::chrono::nanoseconds connection = std::chrono::seconds(10);  // one request head
    std::size_t largest_head = 16384;
    std::size_t read_size = 2048;
};

struct TimedOut {};
struct Cancelled {};
struct Code {
    std::string code;
};
using Outcome = std::variant<Code, LoopbackError, TimedOut, Cancelled>;

// Serves until the first "/callback", the deadline or the cancel signal; the listener is closed
// whatever the outcome.
Outcome serve(Listener listener, std::string_view expected_state,
              std::chrono::steady_clock::time_point deadline, const CancelSignal& cancel,
              const Limits& limits = {});

// The whole answer: the seven head lines and the page.
std::string response_text(int status, std::string_view title, std::string_view message);
// Writes the answer and shuts down the sending direction.
std::expected<void, std::string> respond(int connection, int status, std::string_view title,
                                         std::string_view message);

// The decoded value of the first query pair with that name.
std::optional<std::string> query_param(const net::Url& url, std::string_view name);

// What one request head asks for, as the server sees it.
struct Request {
    enum class Kind { bad_request, not_found, callback };
    Kind kind = Kind::bad_request;
    std::optional<net::Url> url;  // for a callback
};
Request classify_request(std::string_view bytes);

}  // namespace auth::loopback

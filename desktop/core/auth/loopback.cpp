/*
 * Receives the browser's redirect at the end of a sign-in on an IPv4 loopback port and turns it
 * into one Outcome. The listener is bound first, since the port is known only then; serve then
 * takes connections one at a time, reads a request head, classifies it and judges the query. Other
 * requests are answered and the loop goes on, while the first callback, good or bad, closes the
 * listener and ends it. Waits for connections and request bytes go through wait_readable, which
 * watches the cancel signal and the deadlines.
 */
#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "files/utf8.h"
#include "json/utf8.h"

namespace auth::loopback {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) {
    return std::system_category().message(err);
}

// Milliseconds for poll, rounded up so that a tiny remainder still waits.
int poll_ms(Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) {
        return 0;
    }
    // One wait is capped at a minute, which keeps the count within an int. The caller loops, so
    // 150 seconds left become waits of 60, 60 and 30.
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Asks with a zero timeout and never reads the eventfd, so a signal once fired stays visible to
// all later waits.
bool fired(const CancelSignal& cancel) {
    pollfd p{cancel.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// What ended a wait: overall is the deadline of the whole sign-in, connection the shorter limit of
// one request, which is reported only when such a limit was given.
enum class Wait { ready, cancelled, overall, connection };

// Waits until `fd` is readable, the cancel signal fires, or a limit is reached.
Wait wait_readable(int fd, const CancelSignal& cancel, Clock::time_point overall,
                   std::optional<Clock::time_point> connection) {
    for (;;) {
        // Checked first on each round, so a cancel wins over a deadline that has passed and over
        // data that is waiting.
        if (fired(cancel)) {
            return Wait::cancelled;
        }
        const auto now = Clock::now();
        if (now >= overall) {
            return Wait::overall;
        }
        if (connection && now >= *connection) {
            return Wait::connection;
        }
        // Sleeps until the earlier limit. When poll times out or is interrupted, the loop comes
        // round and the checks above decide which limit was reached.
        const auto until = connection && *connection < overall ? *connection : overall;
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, poll_ms(until));
        if (n < 0 && errno != EINTR) {
            return Wait::ready;  // the read that follows reports the failure
        }
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            return Wait::cancelled;
        }
        // Any event counts, not just POLLIN: a hang-up or socket error must also reach the
        // following recv or accept, which reports it.
        if (n > 0 && fds[0].revents != 0) {
            return Wait::ready;
        }
    }
}

// The placeholders take the title twice, then the message. They are filled in without HTML
// escaping, so they are meant for fixed texts; serve passes no part of the request.
constexpr std::string_view page_template =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>{} \u2013 Tovrin "
    "Launcher</title><body style=\"font-family:sans-serif;margin:3rem\"><h1>{}</h1><p>{}</p>"
    "</body></html>";

constexpr std::string_view only_answers = "This address only takes Tovrin ID's answer.";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // A "+" stands for a space in form encoding, so a real plus sign arrives as %2B.
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            // For example, %2F gives 2 * 16 + 15 = 47, the slash. A "%" without two hex digits
            // after it is kept as it is, so "50%" stays "50%".
            bytes.push_back(
                static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Converted only after all escapes are decoded, because one character can span several of
    // them, as %C3%A9 does.
    return core::utf8_lossy(bytes);
}

// The answer is written with blocking sends, bounded so a peer that reads nothing cannot
// hold the server.
void prepare_for_answer(int connection, std::chrono::nanoseconds limit) {
    // The connection was accepted as non-blocking for the reading phase. It has to block now, or
    // the send timeout set below would have no effect.
    const int flags = ::fcntl(connection, F_GETFL);
    if (flags >= 0) {
        ::fcntl(connection, F_SETFL, flags & ~O_NONBLOCK);
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    // Split into whole seconds and the rest: 2'500'000 microseconds become 2 s and 500'000 us.
    timeval timeout{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Reads one request head into `bytes`.
enum class HeadResult { complete, bad, cancelled, overall };

// Appends to bytes until the blank line that ends the head. The connection deadline is fixed once
// at the start, so a peer sending one byte at a time doesn't extend it.
HeadResult read_head(int connection, const CancelSignal& cancel, Clock::time_point overall,
                     const Limits& limits, std::string& bytes) {
    const auto connection_deadline = Clock::now() + limits.connection;
    std::string buffer(limits.read_size, '\0');
    for (;;) {
        switch (wait_readable(connection, cancel, overall, connection_deadline)) {
            case Wait::cancelled:
                return HeadResult::cancelled;
            case Wait::overall:
                return HeadResult::overall;
            case Wait::connection:
                return HeadResult::bad;
            case Wait::ready:
                break;
        }
        const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
        // The socket can turn out to have nothing to read after poll reported it; that leads back
        // to the wait, not to a failure.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // Zero means the peer closed before the head was complete.
        if (n <= 0) {
            return HeadResult::bad;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        // The search covers everything received so far, since the four bytes may be split between
        // two reads.
        if (bytes.find("\r\n\r\n") != std::string::npos) {
            return HeadResult::complete;
        }
        // Tested after the search, so a head completed by the last read is still accepted. The
        // text can exceed the limit by at most one read_size.
        if (bytes.size() > limits.largest_head) {
            return HeadResult::bad;
        }
    }
}

}  // namespace

std::expected<Listener, std::string> Listener::bind_loopback() {
    fsutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return std::unexpected(errno_text(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below finds out which one it was.
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        return std::unexpected(errno_text(errno));
    }
    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return std::unexpected(errno_text(errno));
    }
    return Listener(std::move(fd), ntohs(address.sin_port));
}

std::expected<CancelSignal, std::string> CancelSignal::make() {
    // The counter starts at 0, which is not readable. Each fire adds 1 and makes it readable, and
    // the non-blocking flag keeps fire from hanging on a full counter.
    fsutil::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) {
        return std::unexpected(errno_text(errno));
    }
    return CancelSignal(std::move(fd));
}

void CancelSignal::fire() const {
    const std::uint64_t one = 1;
    // A full counter is still readable, so a failed write changes nothing.
    [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

// The title also serves as the reason phrase of the status line. The length is body.size(), in
// bytes and not characters, as the header requires: the dash in the page title alone takes three.
// The policy blocks all loading but permits the inline style, and no-store and no-referrer keep an
// address that may carry the sign-in code out of caches and referrers.
std::string response_text(int status, std::string_view title, std::string_view message) {
    const std::string body = fmt::format(fmt::runtime(page_template), title, title, message);
    return fmt::format(
        "HTTP/1.1 {} {}\r\n"
        "content-type: text/html; charset=utf-8\r\n"
        "content-length: {}\r\n"
        "cache-control: no-store\r\n"
        "content-security-policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
        "referrer-policy: no-referrer\r\n"
        "connection: close\r\n"
        "\r\n"
        "{}",
        status, title, body.size(), body);
}

std::expected<void, std::string> respond(int connection, int status, std::string_view title,
                                         std::string_view message) {
    const std::string text = response_text(status, title, message);
    std::size_t sent = 0;
    while (sent < text.size()) {
        // A send may take only part of the text, so the loop continues from what was sent.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // errno is only meaningful after a negative result, so a send of zero bytes is
            // reported as EIO.
            return std::unexpected(errno_text(n < 0 ? errno : EIO));
        }
        sent += static_cast<std::size_t>(n);
    }
    // Ends our side of the stream so the browser sees the answer is complete. ENOTCONN means the
    // peer has already gone, which is no failure here. The caller still owns and closes the
    // descriptor.
    if (::shutdown(connection, SHUT_WR) != 0 && errno != ENOTCONN) {
        return std::unexpected(errno_text(errno));
    }
    return {};
}

// Returns the first parameter whose decoded name matches. From "a=1&code=x%2By", asking for "code"
// gives "x+y". A name without "=" gives an empty text, which differs from nothing for an absent
// one.
std::optional<std::string> query_param(const net::Url& url, std::string_view name) {
    if (!url.query) {
        return std::nullopt;
    }
    std::string_view rest = *url.query;
    while (true) {
        const auto amp = rest.find('&');
        // With no "&" left, amp is npos and substr takes the whole remainder, so the last pair is
        // examined before the loop ends.
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string key = form_decode(pair.substr(0, eq));
            if (key == name) {
                return eq == std::string_view::npos ? std::string()
                                                    : form_decode(pair.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(amp + 1);
    }
}

// Looks only at the request line, though all received bytes must be valid UTF-8. From "GET
// /callback?code=x HTTP/1.1" the target is what stands between the two spaces.
Request classify_request(std::string_view bytes) {
    if (!json::is_valid_utf8(bytes)) {
        return {};
    }
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != "GET") {
        return {};
    }
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    if (target.empty() || target.front() != '/') {
        return {};
    }
    // The target holds only a path and query, so a fixed origin is put in front to make a full
    // URL. The path must be the single segment "callback"; a browser's request for /favicon.ico is
    // therefore not_found.
    auto url = net::parse_url(fmt::format("http://127.0.0.1{}", target));
    if (!url || url->path.size() != 1 || url->path.front() != "callback") {
        return {Request::Kind::not_found, std::nullopt};
    }
    return {Request::Kind::callback, std::move(url)};
}

// The listener is taken by value, so its port is released on every return, also after a cancel or
// timeout.
Outcome serve(Listener listener, std::string_view expected_state,
              std::chrono::steady_clock::time_point deadline, const CancelSignal& cancel,
              const Limits& limits) {
    for (;;) {
        switch (wait_readable(listener.fd(), cancel, deadline, std::nullopt)) {
            case Wait::cancelled:
                return Cancelled{};
            case Wait::overall:
            case Wait::connection:
                return TimedOut{};
            case Wait::ready:
                break;
        }
        fsutil::UniqueFd connection(
            ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // These errors mean that the connection vanished or the call was interrupted. The
            // listener still works, so the wait starts again; any other error ends the serving.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNABORTED) {
                continue;
            }
            return LoopbackError::ListenerFailed{errno_text(errno)};
        }
        std::string bytes;
        const HeadResult head = read_head(connection.get(), cancel, deadline, limits, bytes);
        // Done before the switch because the reply to a bad head needs it too. A cancel or the
        // overall deadline returns without any answer.
        prepare_for_answer(connection.get(), limits.connection);
        switch (head) {
            case HeadResult::cancelled:
                return Cancelled{};
            case HeadResult::overall:
                return TimedOut{};
            case HeadResult::bad:
                (void)respond(connection.get(), 400, "Bad request", only_answers);
                // This continues the outer loop, and leaving the scope closes the connection. A
                // malformed request thus doesn't use up the sign-in.
                continue;
            case HeadResult::complete:
                break;
        }
        const Request request = classify_request(bytes);
        if (request.kind == Request::Kind::bad_request) {
            (void)respond(connection.get(), 400, "Bad request", only_answers);
            continue;
        }
        if (request.kind == Request::Kind::not_found) {
            (void)respond(connection.get(), 404, "Not found", only_answers);
            continue;
        }

        // Stays NoCode when the state matches but there is neither an error nor a non-empty code.
        Outcome outcome = LoopbackError::NoCode{};
        const auto state = query_param(*request.url, "state");
        // The state is compared before anything else is read, so an error or code is only believed
        // when it comes with the state this sign-in expects.
        if (!state || *state != expected_state) {
            outcome = LoopbackError::StateMismatch{};
        } else if (auto error = query_param(*request.url, "error")) {
            auto description = query_param(*request.url, "error_description");
            // With a description the text reads like "access_denied (The user refused)", without
            // one just the error.
            outcome = LoopbackError::Denied{
                description ? fmt::format("{} ({})", *error, *description) : *error};
        } else if (auto code = query_param(*request.url, "code"); code && !code->empty()) {
            outcome = Code{std::move(*code)};
        }
        // The browser's page follows the outcome, but a failed answer is ignored: a received code
        // counts even if the tab was closed.
        if (std::holds_alternative<Code>(outcome)) {
            (void)respond(connection.get(), 200, "Signed in",
                          "You can close this tab and go back to Tovrin Launcher.");
        } else {
            (void)respond(connection.get(), 400, "Sign-in failed",
                          "Go back to Tovrin Launcher and try again.");
        }
        connection.reset();
        listener.close();
        return outcome;
    }
}

}  // namespace auth::loopback

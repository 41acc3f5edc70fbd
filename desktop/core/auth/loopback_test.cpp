/*
 * Runs the loopback callback server on a real port in a background thread and plays the browser
 * against it through a small test client. A serving test calls start, sends requests with talk,
 * and then reads the one Outcome that serve leaves in the future. Probing for a closed port has to
 * come after that read, because serve may still hold the listener before it. The page test needs
 * no server and pins the response text byte for byte.
 */
#include "auth/loopback.h"

#include "auth_testing/loopback_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace auth::loopback;
using namespace std::chrono_literals;
using auth_testing::talk;

// Sends an empty request; any answer other than the client's "(refused)" text means the port still
// takes connections.
bool accepts(std::uint16_t port) {
    return talk(port, "", true) != "(refused)";
}

// The serving thread keeps a raw pointer to the signal, so it lives on the heap, where moving a
// Running does not change its address. Members are destroyed in reverse order, cancel before
// outcome, so collect the outcome before a Running goes out of scope.
struct Running {
    std::uint16_t port = 0;
    std::future<Outcome> outcome;
    std::unique_ptr<CancelSignal> cancel;
};

// Binds before the thread starts, so the port is already known when this returns.
Running start(std::string state = "S", std::chrono::nanoseconds overall = 30s, Limits limits = {}) {
    auto listener = Listener::bind_loopback();
    EXPECT_TRUE(listener);
    Running running;
    running.port = listener->port();
    running.cancel = std::make_unique<CancelSignal>(*CancelSignal::make());
    const CancelSignal* cancel = running.cancel.get();
    // A deferred task would not run until get(), leaving talk without a server, hence
    // std::launch::async. The lambda is mutable because it moves the listener out of its own
    // capture, and the deadline counts from the moment the thread runs.
    running.outcome = std::async(std::launch::async, [listener = std::move(*listener), state,
                                                      overall, limits, cancel]() mutable {
        return serve(std::move(listener), state, std::chrono::steady_clock::now() + overall,
                     *cancel, limits);
    });
    return running;
}

// Without a CRLF, find gives npos and the whole answer comes back, so a text such as "(refused)"
// appears in full in a failed comparison.
std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

TEST(LoopbackPage, SevenHeadLinesAndExactLength) {
    const std::string answer =
        response_text(404, "Not found", "This address only takes Tovrin ID's answer.");
    const auto head_end = answer.find("\r\n\r\n");
    const std::string body = answer.substr(head_end + 4);
    // The slice includes the blank line, so an added, missing or reordered header fails here.
    EXPECT_EQ(answer.substr(0, head_end + 4),
              "HTTP/1.1 404 Not found\r\n"
              "content-type: text/html; charset=utf-8\r\n"
              "content-length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "cache-control: no-store\r\n"
                  "content-security-policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                  "referrer-policy: no-referrer\r\n"
                  "connection: close\r\n\r\n");
    EXPECT_EQ(
        body,
        "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Not found \xE2\x80\x93 "
        "Tovrin Launcher</title><body style=\"font-family:sans-serif;margin:3rem\"><h1>Not "
        "found</h1><p>This address only takes Tovrin ID's answer.</p></body></html>");
    // This counts bytes, not characters: the en dash in the title takes three.
    EXPECT_EQ(body.size(), 228u);
}

TEST(LoopbackServe, RequestsThatKeepItListening) {
    auto server = start();
    // Targets are matched as sent: /%63allback would decode to /callback but still gets a 404, as
    // does a trailing slash. Several cases carry a correct code and state, so accepting one by
    // mistake would end the serving early.
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not found"},
        {"GET /callback/?state=S&code=abc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not found"},
        {"GET /%63allback?state=S&code=abc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not found"},
        {"POST /callback?code=abc&state=S HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request"},
        {"get /callback?code=abc&state=S HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request"},
        {"GET\r\n\r\n", "HTTP/1.1 400 Bad request"},
        {"GET http://x/callback?code=abc&state=S HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request"},
        {"GET /callback?code=\xff&state=S HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request"},
        {"GET /callback?code=abc&state=S HTTP/1.1\r\n",
         "HTTP/1.1 400 Bad request"},  // closed early
        {std::string(16385, 'a'), "HTTP/1.1 400 Bad request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_line(talk(server.port, c.request)), c.status) << c.request.substr(0, 60);
    }
    // The same server must still be listening after all the refused requests.
    const std::string answer = talk(server.port, "GET /callback?code=abc&state=S HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Signed in");
    EXPECT_NE(answer.find("You can close this tab and go back to Tovrin Launcher."),
              std::string::npos);
    auto outcome = server.outcome.get();
    ASSERT_TRUE(std::holds_alternative<Code>(outcome));
    EXPECT_EQ(std::get<Code>(outcome).code, "abc");
    EXPECT_FALSE(accepts(server.port));
}

TEST(LoopbackServe, CallbackOutcomes) {
    // State is judged first, then error, then code: error=x wins over code=abc. An empty error
    // still counts as a denial, while an empty code counts as none. The first of two state values
    // is used, and names and values are decoded, so a%2Bb+c becomes "a+b c".
    struct Case {
        std::string target;
        Outcome expected;
    } cases[] = {
        {"/callback?state=WRONG&code=abc", auth::LoopbackError::StateMismatch{}},
        {"/callback?code=abc", auth::LoopbackError::StateMismatch{}},
        {"/callback?state=S&error=access_denied&error_description=User+cancelled",
         auth::LoopbackError::Denied{"access_denied (User cancelled)"}},
        {"/callback?state=S&error=", auth::LoopbackError::Denied{""}},
        {"/callback?state=S&error=x&code=abc", auth::LoopbackError::Denied{"x"}},
        {"/callback?state=S&code=", auth::LoopbackError::NoCode{}},
        {"/callback?state=S", auth::LoopbackError::NoCode{}},
        {"/callback?state=S&state=T&code=abc", Code{"abc"}},
        {"/callback?st%61te=S&code=a%2Bb+c", Code{"a+b c"}},
    };
    for (const auto& c : cases) {
        // Each target ends its server, so each needs a fresh one.
        auto server = start();
        const std::string answer = talk(server.port, "GET " + c.target + " HTTP/1.1\r\n\r\n");
        auto outcome = server.outcome.get();
        if (const auto* code = std::get_if<Code>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<Code>(outcome)) << c.target;
            EXPECT_EQ(std::get<Code>(outcome).code, code->code);
        } else {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Sign-in failed") << c.target;
            ASSERT_TRUE(std::holds_alternative<auth::LoopbackError>(outcome)) << c.target;
            EXPECT_EQ(std::get<auth::LoopbackError>(outcome),
                      std::get<auth::LoopbackError>(c.expected))
                << c.target;
        }
        EXPECT_FALSE(accepts(server.port)) << c.target;
    }
}

TEST(LoopbackServe, SilentConnectionGetsBadRequestAfterItsLimit) {
    Limits limits;
    limits.connection = 200ms;
    auto server = start("S", 30s, limits);
    // The 200ms limit ends this one connection, not the 30s overall wait, so the callback sent
    // next must still be served.
    EXPECT_EQ(status_line(talk(server.port, "", true)), "HTTP/1.1 400 Bad request");
    talk(server.port, "GET /callback?state=S&code=c HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(std::holds_alternative<Code>(server.outcome.get()));
}

TEST(LoopbackServe, TimeoutAndCancelCloseThePort) {
    auto timed = start("S", 100ms);
    EXPECT_TRUE(std::holds_alternative<TimedOut>(timed.outcome.get()));
    EXPECT_FALSE(accepts(timed.port));

    auto cancelled = start("S", 30s);
    // The signal may fire before the serving thread starts to wait, and must be noticed even then.
    cancelled.cancel->fire();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(cancelled.outcome.get()));
    EXPECT_FALSE(accepts(cancelled.port));
}

}  // namespace

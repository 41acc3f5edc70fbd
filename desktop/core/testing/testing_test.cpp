// The test helpers' own promises that other tests lean on without seeing them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/https_server.h"
#include "testing/unprivileged.h"

namespace core::testing {
namespace {

// Binds or connects a fresh socket to 127.0.0.1:port; 0 or the errno.
int try_socket(int port, bool connect) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    const int result =
        connect ? ::connect(fd, where, sizeof address) : ::bind(fd, where, sizeof address);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST(UnusedLoopbackPort, RefusesConnectionsAndStaysTakenWhileHeld) {
    int port = 0;
    {
        const UnusedLoopbackPort unused;
        port = unused.port();
        EXPECT_GT(port, 0);
        EXPECT_EQ(unused.base_url(), "https://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(try_socket(port, true), ECONNREFUSED);
        EXPECT_EQ(try_socket(port, false), EADDRINUSE);
    }
    EXPECT_EQ(try_socket(port, false), 0);  // released with the object
}

TEST(AsUnprivilegedUser, RunsTheWorkInAChildWithoutTheSuperuser) {
    const std::string outcome = as_unprivileged_user(
        [] { return ::geteuid() == 0 ? std::string("superuser") : std::string("unprivileged"); });
    EXPECT_EQ(outcome, "unprivileged");
    // Nothing the child does reaches this process.
    int touched = 0;
    EXPECT_EQ(as_unprivileged_user([&] {
                  touched = 1;
                  return std::string("done");
              }),
              "done");
    EXPECT_EQ(touched, 0);
}

}  // namespace
}  // namespace core::testing

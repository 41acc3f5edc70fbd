#include "auth_testing/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "files/unique_fd.h"

namespace auth_testing {

std::string talk(std::uint16_t port, std::string_view request, bool send_nothing) {
    // The descriptor is closed on both returns.
    fsutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "(refused)";
    }
    // MSG_NOSIGNAL keeps a peer that has already closed from ending the test process with SIGPIPE.
    // Shutting down only the sending side marks the end of the request while the reply can still
    // be read.
    if (!send_nothing) {
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd.get(), SHUT_WR);
    }
    std::string answer;
    char buffer[4096];
    // A read error ends the loop like a normal close, so the caller gets what had arrived by then.
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

}  // namespace auth_testing

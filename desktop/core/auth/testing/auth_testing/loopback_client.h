// For tests: one plain TCP exchange with a loopback port, as a browser or a hostile client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace auth_testing {

// Connects to 127.0.0.1:port, sends `request` and ends the sending side (unless
// `send_nothing`), then reads until the server closes. "(refused)" when nothing listens.
std::string talk(std::uint16_t port, std::string_view request, bool send_nothing = false);

}  // namespace auth_testing

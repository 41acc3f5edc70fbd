// For sign-in tests: curl as the player's browser, following the identity provider's redirects
// to the launcher's loopback listener and trusting the test server's CA only.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <vector>

namespace core::testing {

// Starts curl on `url`; gives its process for the caller to wait for.
inline std::expected<pid_t, std::string> open_in_curl(const std::string& ca_file,
                                                      const std::string& url) {
    const std::vector<std::string> args = {"curl",       "-s", "-o",       "/dev/null", "-L",
                                           "--max-time", "20", "--cacert", ca_file,     url};
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return std::unexpected("curl did not start");
    }
    return pid;
}

}  // namespace core::testing

// For sign-in tests: curl as the player's browser, following the identity provider's redirects
// to the launcher's loopback listener and trusting the test server's CA only.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// The browser of one test: every address it is given is followed in curl, and the curl
// processes are waited for when it ends.
class CurlBrowser {
  public:
    explicit CurlBrowser(std::string ca_file) : ca_file_(std::move(ca_file)) {}
    CurlBrowser(const CurlBrowser&) = delete;
    CurlBrowser& operator=(const CurlBrowser&) = delete;
    ~CurlBrowser() {
        for (std::thread& wait : waits_) {
            wait.join();
        }
    }

    // What a sign-in opens its page with; the error is a short text.
    std::function<std::expected<void, std::string>(std::string_view)> opener() {
        return [this](std::string_view url) -> std::expected<void, std::string> {
            auto pid = open_in_curl(ca_file_, std::string(url));
            if (!pid) {
                return std::unexpected(pid.error());
            }
            std::lock_guard lock(mutex_);
            waits_.emplace_back([pid = *pid] { ::waitpid(pid, nullptr, 0); });
            return {};
        };
    }

  private:
    std::string ca_file_;
    std::mutex mutex_;
    std::vector<std::thread> waits_;
};

}  // namespace core::testing

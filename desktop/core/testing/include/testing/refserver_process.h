// For tests: the reference server (tools/refserver) as a child process. Starting it waits a
// bounded time for its ready line; stopping it asks it to end, then kills it if it does not, so
// a stuck server can never hang a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace core::testing {

class RefServerProcess {
  public:
    // Runs `node <source>/tools/refserver <args>` (the source folder from TOVRIN_SOURCE_DIR, else
    // ".") and waits up to `startup` for the line it prints when it listens (a start silent for
    // half of that is logged and tried once more). The error says why it did not come up.
    static std::expected<RefServerProcess, std::string> start(
        const std::vector<std::string>& args,
        std::chrono::milliseconds startup = std::chrono::seconds(120));

    RefServerProcess(RefServerProcess&& other) noexcept;
    RefServerProcess& operator=(RefServerProcess&& other) noexcept;
    RefServerProcess(const RefServerProcess&) = delete;
    RefServerProcess& operator=(const RefServerProcess&) = delete;
    ~RefServerProcess();

    const std::string& base_url() const { return base_url_; }
    const std::string& ca_file() const { return ca_file_; }

    // Ends the server (SIGTERM, then SIGKILL after a grace period) and reaps it.
    void stop();

  private:
    struct StartFailure {
        enum Kind { timed_out, other } kind;
        std::string text;
    };
    static std::expected<RefServerProcess, StartFailure> start_once(
        const std::vector<std::string>& args, std::chrono::milliseconds startup);

    RefServerProcess() = default;

    pid_t pid_ = -1;
    std::string base_url_;
    std::string ca_file_;
};

// The folder with the project's sources: TOVRIN_SOURCE_DIR, else ".".
std::string source_dir();

}  // namespace core::testing

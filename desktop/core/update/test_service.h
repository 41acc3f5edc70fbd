// For the self-update's tests: signed update records made with the build's development key,
// and a scripted update service on 127.0.0.1 that serves the check and the packages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/envelope.h"
#include "testing/https_server.h"

namespace update::testing {

// The fields of a record, valid unless a test changes them.
struct RecordSpec {
    std::string format = "tovrin-launcher-update/1";
    std::string version = "1.2.0";
    std::string platform = "linux";
    std::string arch = "x64";
    std::string channel = "stable";
    std::string url = "https://127.0.0.1/launcher/packages/tovrin-launcher-1.2.0.AppImage";
    std::string sha256 = std::string(64, 'a');
    std::uint64_t size = 1;
    std::string notes = "Fixes.";
    std::string pubDate = "2026-12-01T10:00:00.000Z";
    std::optional<std::string> minimumVersion;
};

std::string payload_json(const RecordSpec& spec);
// The envelope text over the payload, signed with the development launcher-update key.
std::string signed_answer(std::string_view payload);
contracts::TrustedKeys trusted_keys();
std::string sha256_of(std::string_view bytes);

// Runs a program (found through PATH) to its end with its standard output discarded; its exit
// status, or -1 when it did not start or was killed.
int run_quietly(std::vector<std::string> args);

// An update service: GET /launcher/update answers what the test set; GET /packages/{name}
// serves the bytes the test put there (404 for others).
class UpdateService {
  public:
    UpdateService();
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    std::string base_url() const { return server_.base_url(); }
    std::string package_url(std::string_view name) const;

    // The check answers 200 with this body (or the given status).
    void answer(std::string body, int status = 200);
    // The check answers a signed record of `package` under `name`, at `version`.
    RecordSpec offer(std::string_view version, std::string_view name, std::string bytes);
    void no_update() { answer("", 204); }

    void put_package(std::string name, std::string bytes);
    // Serves the package but ends the connection after `bytes` bytes of a longer promise.
    void cut_package_at(std::string name, std::size_t bytes);
    // Serves `bytes` bytes of the package, then sends nothing more until the service ends
    // (at most 60 s).
    void stall_package_at(std::string name, std::size_t bytes);
    // Makes package requests wait until `release` says so.
    void hold_packages(std::function<void()> wait) { hold_ = std::move(wait); }

    const core::testing::HttpsServer& server() const { return server_; }
    std::size_t package_requests() const;

  private:
    void handle(const core::testing::Request& request, core::testing::Response& response);

    mutable std::mutex mutex_;
    std::string answer_body_;
    int answer_status_ = 204;
    std::map<std::string, std::string, std::less<>> packages_;
    std::map<std::string, std::size_t, std::less<>> cut_at_;
    std::map<std::string, std::size_t, std::less<>> stall_at_;
    bool ending_ = false;
    std::condition_variable ending_changed_;
    std::size_t package_requests_ = 0;
    std::function<void()> hold_;
    core::testing::HttpsServer server_;
};

}  // namespace update::testing

// The update service client: the one request that asks for a newer launcher, and the package
// download that hashes and counts every byte as it writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/envelope.h"
#include "json/value.h"
#include "net/http_client.h"
#include "update/error.h"
#include "update/update.h"

namespace update {

// A verified package on disk and the record it was downloaded for.
struct DownloadedUpdate {
    LauncherUpdate update;
    std::filesystem::path path;
};

}  // namespace update

namespace update::http {

// The largest answer of the update check.
inline constexpr std::size_t max_answer_size = 65536;
// The piece in which a package is read, hashed and written.
inline constexpr std::size_t piece_size = 65536;

// A package download that brings less than a byte a second for a minute has stalled.
inline constexpr net::LowSpeedLimit stall_limit{1, std::chrono::seconds(60)};

// Time limits of the update service's connection: no total limit, so a large package may take
// as long as bytes keep arriving, but a stalled one fails as timed out after `stall`.
net::HttpClientOptions client_options(std::string_view base_url, std::string_view user_agent,
                                      net::LowSpeedLimit stall = stall_limit);

// Shared by the check and the package download of one manager; safe from many threads.
class UpdateClient {
  public:
    // Plain http is accepted only when the base address itself is http (a test server named
    // by TOVRIN_LAUNCHER_API), and then only to a loopback host.
    // `stall` is shortened only by tests.
    static std::expected<UpdateClient, UpdateError> create(std::string_view base_url,
                                                           std::string_view user_agent,
                                                           net::LowSpeedLimit stall = stall_limit);

    const std::string& base_url() const { return base_url_; }
    const net::HttpClient& http() const { return *http_; }

  private:
    UpdateClient(std::string base_url, std::shared_ptr<const net::HttpClient> http)
        : base_url_(std::move(base_url)), http_(std::move(http)) {}
    std::string base_url_;
    std::shared_ptr<const net::HttpClient> http_;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// platform, arch, current, channel, in that order.
QueryPairs update_query(const UpdateConfig& config);

// GET {base}/launcher/update: none for 204, the parsed answer for 200, else an error.
std::expected<std::optional<json::Value>, UpdateError> fetch_update(const UpdateClient& client,
                                                                    const UpdateConfig& config,
                                                                    std::stop_token stop = {});

// fetch_update, then check_for_update on an answer.
std::expected<std::optional<LauncherUpdate>, UpdateError> check(const UpdateClient& client,
                                                                const contracts::TrustedKeys& keys,
                                                                const UpdateConfig& config,
                                                                std::stop_token stop = {});

UpdateError network_error(const net::HttpFailure& failure);

// Every character other than an ASCII letter, digit, "." or "-" becomes one "_".
std::string sanitize_file_name(std::string_view text);
// "tovrin-launcher-{version}{suffix}" for the record's platform.
std::string package_file_name(const LauncherUpdate& update);
// The package's name with its last extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// Called with (bytes written so far, the signed size) after each piece.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Downloads the record's package into `folder`, hashing and counting while writing; leaves
// either the verified package under its final name or no file of this download.
std::expected<DownloadedUpdate, UpdateError> download(const UpdateClient& client,
                                                      const LauncherUpdate& update,
                                                      const std::filesystem::path& folder,
                                                      const Progress& progress,
                                                      std::stop_token stop = {});

}  // namespace update::http

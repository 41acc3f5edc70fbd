// install::Engine: the job runner of the engine. It carries an install or update from the
// installed state through the current build, the manifest check, the plan, staging and the
// journaled swap to its report; repairs an installed build chunk by chunk; and uninstalls by
// the manifest. It trusts only the manifest keys it was made with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "contracts/enums.h"
#include "contracts/envelope.h"
#include "contracts/manifest.h"
#include "fetch/fetch.h"
#include "json/record.h"

namespace install {

using download::DownloadError;

struct InstallJob {
    std::string slug;  // the game folder's name
    contracts::Platform platform = contracts::this_platform;
    contracts::GameChannel channel = contracts::GameChannel::stable;
    bool update = false;
};

// Keys in byte order: the report is kept as a JSON value.
struct InstallReport {
    bool alreadyCurrent = false;
    std::string buildId;
    std::uint64_t bytesDownloaded = 0;
    std::uint64_t chunksDownloaded = 0;
    std::uint64_t chunksReused = 0;
    std::uint64_t filesKept = 0;
    std::uint64_t filesRemoved = 0;
    std::uint64_t filesWritten = 0;
    std::string version;
    bool operator==(const InstallReport&) const = default;
};

struct RepairReport {
    std::string buildId;
    std::uint64_t bytesDownloaded = 0;
    std::uint64_t chunksDownloaded = 0;
    std::uint64_t dirsRestored = 0;
    std::uint64_t filesChecked = 0;
    std::vector<std::string> filesRepaired;
    bool operator==(const RepairReport&) const = default;
};

struct UninstallReport {
    std::uint64_t filesRemoved = 0;
    bool folderRemoved = false;
    std::vector<std::string> leftovers;  // at most `max_leftovers`
    bool stateTrusted = false;
    bool operator==(const UninstallReport&) const = default;
};

inline constexpr std::size_t max_leftovers = 200;

// What an install run found of its library and game folders (runner.cpp).
struct RunFolders;

class Engine {
  public:
    explicit Engine(contracts::TrustedKeys keys) : keys_(std::move(keys)) {}

    std::expected<InstallReport, DownloadError> install_or_update(download::JobEnv& env,
                                                                  const InstallJob& job) const;
    std::expected<RepairReport, DownloadError> repair(download::JobEnv& env) const;
    std::expected<UninstallReport, DownloadError> uninstall(
        const std::filesystem::path& game, const download::JobControl& control,
        download::ProgressTracker& tracker) const;

  private:
    // Notes in `seen` when the run has made the game folder.
    std::expected<InstallReport, DownloadError> install_steps(download::JobEnv& env,
                                                              const InstallJob& job,
                                                              RunFolders& seen) const;

    contracts::TrustedKeys keys_;
};

// True when the folder is missing or holds nothing but `.tovrin`.
std::expected<bool, DownloadError> folder_is_empty(const std::filesystem::path& game);
// Creates the build's missing empty folders and sets the execute bits of `files`; the number
// of folders it had to create.
std::expected<std::uint64_t, DownloadError> restore_empty_dirs(
    const std::filesystem::path& game, const manifest::BuildManifest& manifest,
    const std::vector<manifest::ManifestFile>& files);
// What is in the folder `rel` of `root`, as relative paths, up to `max_leftovers` entries.
void collect_leftovers(const std::filesystem::path& root, const std::string& rel,
                       std::vector<std::string>& out);
// Removes the partial download of a cancelled job; failures are ignored.
void clean_staging(const std::filesystem::path& game, bool uninstall_job);

}  // namespace install

template <>
inline constexpr auto json::record<install::InstallReport> =
    json::Record{"InstallReport",
                 json::required("alreadyCurrent", &install::InstallReport::alreadyCurrent),
                 json::required("buildId", &install::InstallReport::buildId),
                 json::required("bytesDownloaded", &install::InstallReport::bytesDownloaded),
                 json::required("chunksDownloaded", &install::InstallReport::chunksDownloaded),
                 json::required("chunksReused", &install::InstallReport::chunksReused),
                 json::required("filesKept", &install::InstallReport::filesKept),
                 json::required("filesRemoved", &install::InstallReport::filesRemoved),
                 json::required("filesWritten", &install::InstallReport::filesWritten),
                 json::required("version", &install::InstallReport::version)};

template <>
inline constexpr auto json::record<install::RepairReport> =
    json::Record{"RepairReport",
                 json::required("buildId", &install::RepairReport::buildId),
                 json::required("bytesDownloaded", &install::RepairReport::bytesDownloaded),
                 json::required("chunksDownloaded", &install::RepairReport::chunksDownloaded),
                 json::required("dirsRestored", &install::RepairReport::dirsRestored),
                 json::required("filesChecked", &install::RepairReport::filesChecked),
                 json::required("filesRepaired", &install::RepairReport::filesRepaired)};

template <>
inline constexpr auto json::record<install::UninstallReport> = json::Record{
    "UninstallReport", json::required("filesRemoved", &install::UninstallReport::filesRemoved),
    json::required("folderRemoved", &install::UninstallReport::folderRemoved),
    json::required("leftovers", &install::UninstallReport::leftovers),
    json::required("stateTrusted", &install::UninstallReport::stateTrusted)};

extern template struct json::RecordCodec<install::InstallReport>;
extern template struct json::RecordCodec<install::RepairReport>;
extern template struct json::RecordCodec<install::UninstallReport>;

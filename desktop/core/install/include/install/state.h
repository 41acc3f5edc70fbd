// install::state: a game folder's installed.json, the only proof that a game is installed.
// Reading re-verifies the signed manifest inside it against the trusted keys the engine was
// built with, and checks that it belongs to the game whose folder it is in. An installed game
// as the library lists it is `InstalledGame`, written to the page as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/envelope.h"
#include "contracts/manifest.h"
#include "fetch/error.h"
#include "install/dir.h"
#include "install/records.h"
#include "json/path.h"
#include "json/record.h"
#include "wire/build.h"

namespace install {

using download::DownloadError;

// The keys of the product: the built-in build-manifest keys. Nothing else changes them.
contracts::TrustedKeys production_keys();

struct LoadedState {
    std::filesystem::path dir;  // the game folder as passed
    install::InstalledState state;
    manifest::BuildManifest manifest;
};

struct InstalledGame {
    std::string gameSlug;
    std::filesystem::path library;
    std::filesystem::path dir;  // the library folder joined with the slug
    std::string buildId;
    std::string version;
    contracts::GameChannel channel = contracts::GameChannel::stable;
    contracts::Platform platform = contracts::this_platform;
    std::uint64_t installedAt = 0;  // Unix seconds
    std::uint64_t sizeBytes = 0;
    std::string launchExe;
    bool operator==(const InstalledGame&) const = default;
};

namespace state {

inline constexpr std::string_view installed_file = "installed.json";

std::expected<manifest::BuildManifest, DownloadError> verify_manifest(
    const contracts::TrustedKeys& keys, const contracts::Envelope& envelope);

// `expected_slug` is the game folder's name: a state copied from another game is refused.
std::expected<LoadedState, DownloadError> read(const contracts::TrustedKeys& keys,
                                               const std::filesystem::path& game,
                                               std::string_view expected_slug);
std::expected<void, DownloadError> write(const std::filesystem::path& game,
                                         const install::InstalledState& record);
// The same through an open `.tovrin` folder (the swap's commit).
std::expected<void, DownloadError> write(const Dir& tovrin, const install::InstalledState& record);
std::optional<std::string> swap_id(const std::filesystem::path& game);
std::optional<std::string> swap_id(const Dir& tovrin);
bool exists(const std::filesystem::path& game);

// One entry of a library folder as an installed game; none when it is not one.
std::optional<InstalledGame> read_game_folder(const contracts::TrustedKeys& keys,
                                              const std::filesystem::path& library,
                                              std::string_view entry);

}  // namespace state

std::expected<manifest::BuildManifest, DownloadError> check_manifest(
    const contracts::TrustedKeys& keys, const api::CurrentBuildResponse& build,
    std::string_view slug, contracts::Platform platform);

// A game folder and its `.tovrin` folder, both opened without following a link.
struct OpenedGame {
    std::filesystem::path path;
    Dir game;
    Dir tovrin;
};

// Refusals name the folder: "{folder} is a symlink" or "{folder} is not a folder"; a missing
// game folder or (without `create_launcher_folder`) a missing `.tovrin` is not-installed.
std::expected<OpenedGame, DownloadError> open_game(const std::filesystem::path& game,
                                                   bool create_launcher_folder);

}  // namespace install

template <>
inline constexpr auto json::record<install::InstalledGame> =
    json::Record{"InstalledGame",
                 json::required("gameSlug", &install::InstalledGame::gameSlug),
                 json::required("library", &install::InstalledGame::library),
                 json::required("dir", &install::InstalledGame::dir),
                 json::required("buildId", &install::InstalledGame::buildId),
                 json::required("version", &install::InstalledGame::version),
                 json::required("channel", &install::InstalledGame::channel),
                 json::required("platform", &install::InstalledGame::platform),
                 json::required("installedAt", &install::InstalledGame::installedAt),
                 json::required("sizeBytes", &install::InstalledGame::sizeBytes),
                 json::required("launchExe", &install::InstalledGame::launchExe)};

// Compiled once, in state.cpp.
extern template struct json::RecordCodec<install::InstalledGame>;

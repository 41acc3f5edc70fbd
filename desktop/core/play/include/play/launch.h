// The launch pipeline: from the Play button to a running, watched game. The launching entry
// in the running-game map is taken here, before any slow work, and on any later failure it is
// removed and "failed" is reported, so a launch is never left half-started.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/core_error.h"
#include "contracts/enums.h"
#include "contracts/envelope.h"
#include "contracts/manifest.h"
#include "ipc/results.h"
#include "play/play_service.h"
#include "settings/launch_options.h"
#include "wire/library.h"

namespace play {

// "linux-x64", "windows-x64", "macos-arm64" or "macos-x64".
std::string_view platform_text(contracts::Platform platform);

// Stable is always open; another channel when the entry lists it for the platform.
bool channel_allowed(const api::LibraryEntry& entry, std::string_view platform,
                     contracts::GameChannel channel);

// Checks, syncs the saves, spawns and tracks the game in `install_dir` (found by the caller).
// `keys` are the trusted build-manifest keys; the product's by default.
std::expected<ipc::LaunchResult, core::CoreError> launch(
    const std::shared_ptr<PlayService>& service, std::string_view slug,
    const std::filesystem::path& install_dir, const settings::LaunchOptions& options);
std::expected<ipc::LaunchResult, core::CoreError> launch(
    const std::shared_ptr<PlayService>& service, std::string_view slug,
    const std::filesystem::path& install_dir, const settings::LaunchOptions& options,
    const contracts::TrustedKeys& keys);

}  // namespace play

// The build targets and release channels that signed documents, server records, the download
// queue and the installed state share.
#pragma once

#include "json/enumeration.h"

namespace contracts {

enum class Platform { linux_x64, windows_x64, macos_arm64, macos_x64 };

// This build of the launcher.
inline constexpr Platform this_platform = Platform::linux_x64;

enum class GameChannel { stable, beta, internal };

}  // namespace contracts

template <>
inline constexpr auto json::enumeration<contracts::Platform> =
    json::closed_enum<contracts::Platform>("Platform", {"linux-x64", "windows-x64", "macos-arm64",
                                                        "macos-x64"});

template <>
inline constexpr auto json::enumeration<contracts::GameChannel> =
    json::closed_enum<contracts::GameChannel>("GameChannel", {"stable", "beta", "internal"});

// The self-update's view of this launcher (version, target, channel), where its update service
// lives, and the checks a signed update record must pass before it is offered.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/envelope.h"
#include "contracts/launcher_update.h"
#include "json/value.h"
#include "update/error.h"

namespace update {

using contracts::LauncherArch;
using contracts::LauncherChannel;
using contracts::LauncherPlatform;
using contracts::LauncherUpdate;

// This launcher as the update service sees it.
struct UpdateConfig {
    std::string current_version;
    LauncherPlatform platform = LauncherPlatform::linux;
    LauncherArch arch = LauncherArch::x64;
    LauncherChannel channel = LauncherChannel::stable;
    bool operator==(const UpdateConfig&) const = default;
};

// "linux", "x64", "stable": the texts of the query and of the signed record.
std::string_view platform_text(LauncherPlatform platform);
std::string_view arch_text(LauncherArch arch);
std::string_view channel_text(LauncherChannel channel);

// The largest package the launcher accepts, 2 GiB.
inline constexpr std::uint64_t max_package_size = std::uint64_t{1} << 31;

// The update service's base address: TOVRIN_LAUNCHER_API when it is UTF-8 and begins with
// "https://" or "http://", else the built-in address; trailing "/" removed.
std::string base_url();
// The same rule on a given value of the variable (none: unset).
std::string base_url_from(std::optional<std::string_view> variable);

// Removes every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);

// Opens the signed answer and checks that it is a well-formed update for this launcher:
// target, channel, newer version, size, digest and link, in that order.
std::expected<LauncherUpdate, UpdateError> check_for_update(const contracts::TrustedKeys& keys,
                                                            const json::Value& answer,
                                                            const UpdateConfig& config);

}  // namespace update

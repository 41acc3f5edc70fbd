// The update service's address and the validation of a signed update record.
#include "update/update.h"

#include <fmt/format.h>

#include <cstdlib>

#include "contracts/encoding.h"
#include "json/utf8.h"
#include "tovrin/build_config.h"

namespace update {

// Names the launcher's target, picks the update service's address, and decides whether an answer
// may be taken as an update. check_for_update opens the signed envelope first, then compares
// target, channel and version with the configuration, and last checks size, digest form and link;
// the first failing test decides the error.
std::string_view platform_text(LauncherPlatform platform) {
    switch (platform) {
        case LauncherPlatform::linux:
            return "linux";
        case LauncherPlatform::windows:
            return "windows";
        case LauncherPlatform::macos:
            return "macos";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can still
    // warn when a new platform isn't handled.
    return "linux";
}

std::string_view arch_text(LauncherArch arch) {
    return arch == LauncherArch::arm64 ? "arm64" : "x64";
}

std::string_view channel_text(LauncherChannel channel) {
    return channel == LauncherChannel::beta ? "beta" : "stable";
}

std::string_view trim_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string base_url_from(std::optional<std::string_view> variable) {
    std::string_view chosen = tovrin::build_config::update_url;
    if (variable && json::is_valid_utf8(*variable) &&
        (variable->starts_with("https://") || variable->starts_with("http://"))) {
        chosen = *variable;
    }
    return std::string(trim_trailing_slashes(chosen));
}

std::string base_url() {
    const char* value = std::getenv("TOVRIN_LAUNCHER_API");
    // getenv gives null for an unset variable, and a string_view must not be built from null.
    return base_url_from(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

namespace {

std::string target_text(LauncherPlatform platform, LauncherArch arch) {
    return fmt::format("{}-{}", platform_text(platform), arch_text(arch));
}

}  // namespace

std::expected<LauncherUpdate, UpdateError> check_for_update(const contracts::TrustedKeys& keys,
                                                            const json::Value& answer,
                                                            const UpdateConfig& config) {
    auto opened = contracts::open_launcher_update(keys, answer);
    if (!opened) {
        return std::unexpected(UpdateError::Untrusted{opened.error().message()});
    }
    LauncherUpdate record = std::move(*opened);
    if (record.platform != config.platform || record.arch != config.arch) {
        return std::unexpected(UpdateError::WrongTarget{target_text(record.platform, record.arch),
                                                        target_text(config.platform, config.arch)});
    }
    // One-way rule: a stable install refuses a beta record, while a beta install also takes stable
    // ones.
    if (record.channel == LauncherChannel::beta && config.channel != LauncherChannel::beta) {
        return std::unexpected(UpdateError::WrongTarget{std::string(channel_text(record.channel)),
                                                        std::string(channel_text(config.channel))});
    }
    // Only 1 means newer, so an equal version ends as NotNewer too.
    if (encoding::compare_versions(record.version, config.current_version) != 1) {
        return std::unexpected(UpdateError::NotNewer{record.version, config.current_version});
    }
    const std::uint64_t size = record.size;
    if (size < 1 || size > max_package_size) {
        return std::unexpected(UpdateError::Invalid{fmt::format("size {} is out of range", size)});
    }
    // Checks the digest's form only; no package bytes are read here.
    if (!encoding::is_sha256_text(record.sha256)) {
        return std::unexpected(UpdateError::Invalid{"sha256 isn't 64 lowercase hex digits"});
    }
    if (!record.url.starts_with("https://") && !record.url.starts_with("http://")) {
        return std::unexpected(UpdateError::Invalid{"the download link isn't http(s)"});
    }
    return record;
}

}  // namespace update

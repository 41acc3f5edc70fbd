// The launcher update record: the server's signed announcement of one released version of
// the launcher for one platform, processor architecture and update channel.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/contract_error.h"
#include "contracts/encoding.h"
#include "contracts/shape.h"
#include "json/enumeration.h"
#include "json/record.h"
#include "json/value.h"

// With GNU extensions on (-std=gnu++2b) compilers predefine `linux` as a macro, which would
// turn the enumerator below into the number 1. Nothing here tests it; code that asks for the
// system tests __linux__.
#ifdef linux
#undef linux
#endif

namespace contracts {

inline constexpr std::string_view launcher_update_format = "tovrin-launcher-update/1";

enum class LauncherPlatform { linux, windows, macos };
enum class LauncherArch { x64, arm64 };
enum class LauncherChannel { stable, beta };

struct LauncherUpdate {
    std::string format;
    std::string version;
    LauncherPlatform platform{};
    LauncherArch arch{};
    LauncherChannel channel{};
    std::string url;
    std::string sha256;
    encoding::SafeInteger size;
    std::string notes;
    std::string pubDate;
    std::optional<std::string> minimumVersion;
};

const Shape& launcher_update_shape();

// Shape check, typed reading, then the field rules; one error, the first found.
std::expected<LauncherUpdate, ContractError> parse_launcher_update(const json::Value& payload);

// "https://" or "http://", at most 2048 bytes, then printable ASCII not starting with "/".
bool is_valid_update_url(std::string_view url);

}  // namespace contracts

template <>
inline constexpr auto json::enumeration<contracts::LauncherPlatform> =
    json::closed_enum<contracts::LauncherPlatform>("LauncherPlatform",
                                                   {"linux", "windows", "macos"});
template <>
inline constexpr auto json::enumeration<contracts::LauncherArch> =
    json::closed_enum<contracts::LauncherArch>("LauncherArch", {"x64", "arm64"});
template <>
inline constexpr auto json::enumeration<contracts::LauncherChannel> =
    json::closed_enum<contracts::LauncherChannel>("LauncherChannel", {"stable", "beta"});

template <>
inline constexpr auto json::record<contracts::LauncherUpdate> =
    json::Record{"LauncherUpdate",
                 json::required("format", &contracts::LauncherUpdate::format),
                 json::required("version", &contracts::LauncherUpdate::version),
                 json::required("platform", &contracts::LauncherUpdate::platform),
                 json::required("arch", &contracts::LauncherUpdate::arch),
                 json::required("channel", &contracts::LauncherUpdate::channel),
                 json::required("url", &contracts::LauncherUpdate::url),
                 json::required("sha256", &contracts::LauncherUpdate::sha256),
                 json::required("size", &contracts::LauncherUpdate::size),
                 json::required("notes", &contracts::LauncherUpdate::notes),
                 json::required("pubDate", &contracts::LauncherUpdate::pubDate),
                 json::optional("minimumVersion", &contracts::LauncherUpdate::minimumVersion)};

// Each record's codec is compiled once, in launcher_update.cpp.
extern template struct json::RecordCodec<contracts::LauncherUpdate>;

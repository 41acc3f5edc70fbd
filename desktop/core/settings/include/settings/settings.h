// The settings store: the record `Settings` of settings.json, read without ever failing (a
// damaged file is moved aside, a newer one left alone) and written atomically in a fixed key
// order, plus the two command forms the settings plugin exchanges with the page. Keys the
// record does not interpret are kept as JSON values and written back after its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/error_kind.h"
#include "base/error_row.h"
#include "json/enumeration.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"

namespace settings {

enum class Theme { system, light, dark };
enum class Channel { stable, beta };

// The version this launcher writes and knows.
inline constexpr std::uint32_t known_schema_version = 1;

struct Settings {
    std::uint32_t schemaVersion = known_schema_version;
    Theme theme = Theme::system;
    std::optional<std::string> libraryDir;  // absent: the default games folder
    Channel updateChannel = Channel::stable;
    bool checkForUpdates = true;
    std::optional<std::uint32_t> downloadLimitKib;  // absent: no limit
    std::uint32_t downloadConnections = 4;
    bool closeToTray = false;
    json::Object kept;  // every other key, in byte order of the key

    bool operator==(const Settings&) const = default;

    // The record from a parsed settings document (a JSON object only).
    static std::expected<Settings, json::Error> deserialize_from_value(const json::Value& value);
    // The `settings` argument of set_settings: the same rules, no schema check.
    static std::expected<Settings, json::Error> deserialize_arg(const json::Value& value);
    // Compact text for the page; `schemaVersion` is the record's own.
    std::string to_json() const;
};

struct SettingsFileErrorKinds {
    struct Newer {
        std::uint32_t found;
        std::uint32_t known;
        bool operator==(const Newer&) const = default;
    };
    struct Invalid {
        std::string text;
        bool operator==(const Invalid&) const = default;
    };
    struct Io {
        std::error_code error;
        bool operator==(const Io&) const = default;
    };
    using Variant = std::variant<Newer, Invalid, Io>;
    static constexpr base::ErrorRow rows[] = {
        {"io", "Newer",
         "settings file is from a newer launcher (schema {found}, this one knows {known})"},
        {"io", "Invalid", "settings file is not valid: {text}"},
        {"io", "Io", "settings file: {io text}"},
    };
};

// Why settings.json could not be used.
class SettingsFileError : public base::ErrorKind<SettingsFileErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // Always "io": a command answers every settings-file failure so.
    std::string code() const { return std::string(row().code); }
    std::string message() const;

    bool operator==(const SettingsFileError&) const = default;
};

// The record in settings.json; the defaults when the file is missing or cannot be used. A file
// that is not a valid settings document is renamed to "<name>.corrupt" first; a newer or
// unreadable file stays where it is. Nothing is written.
Settings load_or_default(const std::filesystem::path& path);

// The record in settings.json (the defaults when the file is missing), or why it cannot be used.
std::expected<Settings, SettingsFileError> parse(const std::filesystem::path& path);

// The same for the bytes of a settings file.
std::expected<Settings, SettingsFileError> parse_text(std::string_view bytes);

// The object with `schemaVersion` set to 1, or why it is no settings document of this version.
std::expected<json::Value, SettingsFileError> check_schema(json::Value value);

// The file text: pretty-printed, `schemaVersion` 1, the eight keys, then the kept ones.
std::string file_text(const Settings& settings);

// Replaces settings.json with the record. A record whose text would pass 1 MiB is refused as
// not valid, and nothing is written.
std::expected<void, SettingsFileError> save(const Settings& settings,
                                            const std::filesystem::path& path);

}  // namespace settings

template <>
inline constexpr auto json::enumeration<settings::Theme> =
    json::closed_enum<settings::Theme>("Theme", {"system", "light", "dark"});

template <>
inline constexpr auto json::enumeration<settings::Channel> =
    json::closed_enum<settings::Channel>("Channel", {"stable", "beta"});

template <>
inline constexpr auto json::record<settings::Settings> =
    json::Record{"Settings",
                 json::defaulted("schemaVersion", &settings::Settings::schemaVersion),
                 json::defaulted("theme", &settings::Settings::theme),
                 json::optional("libraryDir", &settings::Settings::libraryDir),
                 json::defaulted("updateChannel", &settings::Settings::updateChannel),
                 json::defaulted("checkForUpdates", &settings::Settings::checkForUpdates),
                 json::optional("downloadLimitKib", &settings::Settings::downloadLimitKib),
                 json::defaulted("downloadConnections", &settings::Settings::downloadConnections),
                 json::defaulted("closeToTray", &settings::Settings::closeToTray),
                 json::rest(&settings::Settings::kept)};

// Each record's codec is compiled once, in settings.cpp.
extern template struct json::RecordCodec<settings::Settings>;

#include "settings/settings.h"

#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/core_error.h"
#include "files/fsutil.h"
#include "files/utf8.h"
#include "json/codec.h"
#include "json/reader.h"
#include "json/record_codec.h"
#include "json/utf8.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

// Settings of a few hundred games fit in well under a megabyte; a file far beyond that is
// damage, and reading it whole would only cost memory.
constexpr std::uint64_t max_file_bytes = 16 * 1024 * 1024;

// What this launcher writes is held to a sixteenth of that: every command answers and every
// part of the launcher copies the whole record, so a page that stored megabytes of unknown keys
// would make each of them slow.
constexpr std::uint64_t max_written_bytes = 1024 * 1024;

SettingsFileError io(std::error_code error) {
    return SettingsFileError::Io{error};
}

SettingsFileError invalid(std::string text) {
    return SettingsFileError::Invalid{std::move(text)};
}

// The record is a JSON object only, although records in general also take the array form.
std::expected<Settings, json::Error> read_object(const json::Value& value) {
    if (!value.is_object()) {
        return std::unexpected(json::Error(json::message::invalid_type(
            json::Found::of(value),
            json::message::struct_expectation(json::record<Settings>.name))));
    }
    return json::from_value<Settings>(value);
}

}  // namespace

std::expected<Settings, json::Error> Settings::deserialize_from_value(const json::Value& value) {
    return read_object(value);
}

std::expected<Settings, json::Error> Settings::deserialize_arg(const json::Value& value) {
    return read_object(value);
}

std::string Settings::to_json() const {
    return json::write(*this);
}

std::string SettingsFileError::message() const {
    const std::string_view sentence = row().sentence;
    return visit(
        [&](const Newer& e) {
            return base::fill(sentence, {std::to_string(e.found), std::to_string(e.known)});
        },
        [&](const Invalid& e) { return base::fill(sentence, {e.text}); },
        [&](const Io& e) {
            return base::fill(sentence, {core::CoreError::from_io(e.error).message()});
        });
}

std::expected<json::Value, SettingsFileError> check_schema(json::Value value) {
    if (!value.is_object()) {
        return std::unexpected(invalid("not a JSON object"));
    }
    json::Object& object = value.as_object();
    if (const json::Value* version = object.find("schemaVersion")) {
        if (version->kind() != json::Kind::u64 ||
            version->as_u64() > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(invalid("schemaVersion"));
        }
        const auto found = static_cast<std::uint32_t>(version->as_u64());
        if (found > known_schema_version) {
            return std::unexpected(SettingsFileError::Newer{found, known_schema_version});
        }
    }
    object.insert_or_assign("schemaVersion", json::Value(known_schema_version));
    return value;
}

std::expected<Settings, SettingsFileError> parse_text(std::string_view bytes) {
    if (bytes.size() > max_file_bytes) {
        return std::unexpected(io(make_error_code(fsutil::FileErrc::too_large)));
    }
    if (!json::is_valid_utf8(bytes)) {
        return std::unexpected(io(make_error_code(fsutil::FileErrc::invalid_utf8)));
    }
    auto value = json::parse(bytes);
    if (!value) {
        return std::unexpected(invalid(value.error().message()));
    }
    auto checked = check_schema(std::move(*value));
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto record = Settings::deserialize_from_value(*checked);
    if (!record) {
        return std::unexpected(invalid(record.error().message()));
    }
    return std::move(*record);
}

std::expected<Settings, SettingsFileError> parse(const fs::path& path) {
    auto bytes = fsutil::read_bytes(path, max_file_bytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return Settings{};
        }
        return std::unexpected(io(bytes.error()));
    }
    return parse_text(*bytes);
}

Settings load_or_default(const fs::path& path) {
    auto parsed = parse(path);
    if (parsed) {
        return std::move(*parsed);
    }
    if (parsed.error().is<SettingsFileError::Invalid>()) {
        // Moved aside so that the user's next save does not silently lose it; a failure to
        // move it changes nothing for this load.
        fs::path aside = path;
        aside += ".corrupt";
        std::error_code ignored;
        fs::rename(path, aside, ignored);
    }
    return Settings{};
}

std::string file_text(const Settings& settings) {
    Settings written = settings;
    written.schemaVersion = known_schema_version;
    return json::write(written, json::Style::pretty);
}

std::expected<void, SettingsFileError> save(const Settings& settings, const fs::path& path) {
    const std::string text = file_text(settings);
    if (text.size() > max_written_bytes) {
        return std::unexpected(invalid(fmt::format(
            "the settings take {} bytes, more than the {} bytes a settings file may hold",
            text.size(), max_written_bytes)));
    }
    auto written = fsutil::write_atomic(path, text);
    if (!written) {
        return std::unexpected(io(written.error()));
    }
    return {};
}

}  // namespace settings

// The codecs of the records of settings.h, compiled once for all their users.
template struct json::RecordCodec<settings::Settings>;

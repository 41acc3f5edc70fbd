// The launcher update record's shape, reading and field rules.
#include "contracts/launcher_update.h"

#include "json/record_codec.h"

#include <algorithm>

namespace contracts {
namespace {

// Copies the enumeration's declared texts into owned strings, so the shape accepts the list
// json::enumeration holds and needs no second list here.
template <class E>
std::vector<std::string> texts_of() {
    const auto& texts = json::enumeration<E>.texts;
    return {texts.begin(), texts.end()};
}

Shape make_launcher_update_shape() {
    // Members of the first list must be present; the second list holds the one that may be left
    // out.
    return Shape::Object(
        {
            {"format", Shape::String()},
            {"version", Shape::String()},
            {"platform", Shape::Enum(texts_of<LauncherPlatform>())},
            {"arch", Shape::Enum(texts_of<LauncherArch>())},
            {"channel", Shape::Enum(texts_of<LauncherChannel>())},
            {"url", Shape::String()},
            {"sha256", Shape::String()},
            {"size", Shape::SafeInteger()},
            {"notes", Shape::String()},
            {"pubDate", Shape::String()},
        },
        {{"minimumVersion", Shape::String()}});
}

// Applies the field rules in a fixed order and returns the first failure, so a record with a bad
// url and a bad sha256 reports only url. It relies on the shape check having run: platform, arch
// and channel are already limited to their texts there, and notes may hold any string.
std::optional<ContractError> validate(const LauncherUpdate& u) {
    const auto fail = [](std::string_view field, std::string_view code) {
        return ContractError{std::string(field), std::string(code)};
    };
    if (u.format != launcher_update_format) {
        return fail("format", "format-unsupported");
    }
    if (!encoding::is_valid_semver(u.version)) {
        return fail("version", "invalid-version");
    }
    if (!is_valid_update_url(u.url)) {
        return fail("url", "invalid-url");
    }
    if (!encoding::is_sha256_text(u.sha256)) {
        return fail("sha256", "invalid-sha256");
    }
    // The shape has already refused -1 and 1.5, which leaves zero as the one value to refuse here.
    if (u.size == 0) {
        return fail("size", "invalid-size");
    }
    if (!encoding::is_valid_timestamp(u.pubDate)) {
        return fail("pubDate", "invalid-timestamp");
    }
    // An absent minimum passes; the first operand also guards the dereference.
    if (u.minimumVersion && !encoding::is_valid_semver(*u.minimumVersion)) {
        return fail("minimumVersion", "invalid-version");
    }
    return std::nullopt;
}

}  // namespace

const Shape& launcher_update_shape() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const Shape shape = make_launcher_update_shape();
    return shape;
}

std::expected<LauncherUpdate, ContractError> parse_launcher_update(const json::Value& payload) {
    // The shape goes first because validate reads a typed record; a refusal here and a failed
    // decode below give the same error, with no field named.
    if (!check_shape(launcher_update_shape(), payload)) {
        return std::unexpected(ContractError::invalid_shape());
    }
    auto update = json::from_value<LauncherUpdate>(payload);
    if (!update) {
        return std::unexpected(ContractError::invalid_shape());
    }
    if (auto e = validate(*update)) {
        return std::unexpected(std::move(*e));
    }
    return std::move(*update);
}

bool is_valid_update_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    return url.size() <= 2048 && !rest.empty() && rest[0] != '/' &&
           std::all_of(rest.begin(), rest.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               // Visible ASCII only: a space (0x20), a tab and both UTF-8 bytes of é (0xC3 0xA9)
               // fall outside the range.
               return b >= 0x21 && b <= 0x7E;
           });
}

}  // namespace contracts

// The codecs of the records of launcher_update.h, compiled once for all their users.
template struct json::RecordCodec<contracts::LauncherUpdate>;

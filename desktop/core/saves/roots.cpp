// Save-root templates: tokens, the folder-name rule, the Unity folder and the places refused.
#include "saves/roots.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace saves::roots {
namespace {

constexpr std::string_view invalid_code = "save-root-invalid";

core::CoreError invalid(std::string message) {
    return core::CoreError{std::string(invalid_code), std::move(message)};
}

core::CoreError template_error(std::string_view template_text, std::string_view reason) {
    return invalid(fmt::format("The save folder \"{}\" can't be used: {}.", template_text, reason));
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// True when `inner` is `outer` or lies below it, compared part by part.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) {
            continue;  // a trailing separator
        }
        if (in == inner.end() || *in != *out) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<SaveRootDirs> documents_dir() {
    const auto home = env_text("HOME");
    if (!home || home->empty()) {
        return std::nullopt;
    }
    SaveRootDirs dirs{.home = *home, .documents = {}, .os = OsKind::linux};
    const auto documents = env_text("XDG_DOCUMENTS_DIR");
    if (documents && !documents->empty() && documents->front() == '/') {
        dirs.documents = *documents;
    } else {
        dirs.documents = dirs.home / "Documents";
    }
    return dirs;
}

std::expected<std::string, core::CoreError> check_folder_name(std::string_view name) {
    const bool valid = !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
                       name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
    if (!valid) {
        return std::unexpected(invalid(fmt::format("\"{}\" isn't a valid folder name", name)));
    }
    return std::string(name);
}

std::expected<std::filesystem::path, core::CoreError> unity_base(const SaveRootDirs& dirs,
                                                                 const api::UnityNames& unity) {
    for (const auto& name : {unity.company, unity.product}) {
        if (auto checked = check_folder_name(name); !checked) {
            return std::unexpected(checked.error());
        }
    }
    std::filesystem::path base = dirs.home;
    switch (dirs.os) {
        case OsKind::linux:
            base = base / ".config" / "unity3d";
            break;
        case OsKind::windows:
            base = base / "AppData" / "LocalLow";
            break;
        case OsKind::macos:
            base = base / "Library" / "Application Support";
            break;
    }
    return base / unity.company / unity.product;
}

std::expected<std::filesystem::path, core::CoreError> expand(
    const SaveRootDirs& dirs, std::string_view template_text,
    const std::optional<api::UnityNames>& unity) {
    const auto close = template_text.find('}');
    if (close == std::string_view::npos || !template_text.starts_with('{')) {
        return std::unexpected(
            template_error(template_text, "it must start with a token such as {home}"));
    }
    const std::string_view token = template_text.substr(0, close + 1);
    std::filesystem::path folder;
    if (token == "{home}") {
        folder = dirs.home;
    } else if (token == "{documents}") {
        folder = dirs.documents;
    } else if (token == "{unityPersistentDataPath}") {
        if (!unity) {
            return std::unexpected(
                template_error(template_text, "the game has no Unity company and product"));
        }
        auto base = unity_base(dirs, *unity);
        if (!base) {
            return std::unexpected(base.error());
        }
        folder = *std::move(base);
    } else {
        return std::unexpected(
            template_error(template_text, fmt::format("unknown token {}", token)));
    }

    std::string_view rest = template_text.substr(close + 1);
    if (rest.empty()) {
        return folder;
    }
    if (rest.front() != '/' && rest.front() != '\\') {
        return std::unexpected(
            template_error(template_text, "a path after the token must start with /"));
    }
    rest.remove_prefix(1);
    std::vector<std::string_view> parts;
    for (;;) {
        const auto separator = rest.find_first_of("/\\");
        parts.push_back(rest.substr(0, separator));
        if (separator == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(separator + 1);
    }
    for (const auto part : parts) {
        if (!check_folder_name(part)) {
            return std::unexpected(
                template_error(template_text, "it may not contain .., . or empty parts"));
        }
        folder /= part;
    }
    return folder;
}

std::expected<void, core::CoreError> check_allowed(const SaveRootDirs& dirs,
                                                   std::string_view template_text,
                                                   const std::filesystem::path& root,
                                                   const std::filesystem::path& launcher_data) {
    const auto home = dirs.home.lexically_normal();
    const auto normal_root = root.lexically_normal();
    static constexpr std::array<std::string_view, 18> protected_below_home = {
        ".ssh",
        ".gnupg",
        ".pki",
        "bin",
        ".local/bin",
        ".config/autostart",
        ".config/systemd",
        ".config/environment.d",
        ".local/share/applications",
        ".local/share/keyrings",
        ".mozilla",
        ".config/google-chrome",
        ".config/chromium",
        ".config/BraveSoftware",
        ".config/vivaldi",
        ".config/opera",
        ".config/microsoft-edge",
        ".config/epiphany",
    };
    std::vector<std::filesystem::path> places;
    for (const auto relative : protected_below_home) {
        places.push_back(home / relative);
    }
    if (!launcher_data.empty()) {
        places.push_back(launcher_data.lexically_normal());
    }
    const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return is_within(a, b) && is_within(b, a);
    };
    bool refused = same(normal_root, home) || same(normal_root, dirs.documents.lexically_normal());
    for (const auto& place : places) {
        refused = refused || is_within(normal_root, place) || is_within(place, normal_root);
    }
    if (refused) {
        return std::unexpected(template_error(template_text, "a game may not keep saves there"));
    }
    return {};
}

}  // namespace saves::roots

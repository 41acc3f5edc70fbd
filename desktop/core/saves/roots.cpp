// Save-root templates: tokens, the folder-name rule, the Unity folder and the places refused;
// where a root leads through links.
#include "saves/roots.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "files/answer_within.h"
#include "saves/failures.h"

namespace saves::roots {
namespace {

core::CoreError template_error(std::string_view template_text, std::string_view reason) {
    return core::CoreError::from(failures::unusable_template, {template_text, reason});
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

// Places below the home folder whose files a desktop, a login or a shell runs or reads as
// settings that name programs, and places that hold keys or browser profiles. A save root may
// be none of them, inside none and hold none.
constexpr std::array protected_below_home = {
    // keys and secrets
    ".ssh",
    ".gnupg",
    ".pki",
    ".local/share/keyrings",
    // programs on the user's PATH, and Python's user packages (imported by every Python program)
    "bin",
    ".local/bin",
    ".local/lib",
    // started at login: desktop autostart, user services, session environment
    ".config/autostart",
    ".config/autostart-scripts",
    ".config/systemd",
    ".local/share/systemd",
    ".config/containers/systemd",
    ".config/environment.d",
    ".pam_environment",
    ".config/plasma-workspace",
    ".local/share/dbus-1",
    ".local/share/applications",
    ".local/share/flatpak/exports",
    // code the desktop shell loads: extensions, widgets, window-manager scripts
    ".local/share/gnome-shell",
    ".local/share/plasma",
    ".local/share/kwin",
    // sound servers, whose settings load modules and start programs
    ".config/pipewire",
    ".config/wireplumber",
    ".config/pulse",
    // window managers whose settings run programs when the session starts
    ".config/i3",
    ".config/sway",
    ".config/hypr",
    ".config/openbox",
    ".config/labwc",
    ".config/lxsession",
    // shells and the X session, read at every login or terminal
    ".profile",
    ".bashrc",
    ".bash_profile",
    ".bash_login",
    ".bash_logout",
    ".zshenv",
    ".zshrc",
    ".zprofile",
    ".zlogin",
    ".zlogout",
    ".config/fish",
    ".xprofile",
    ".xsession",
    ".xsessionrc",
    ".xinitrc",
    // Git, whose settings and hooks name programs it runs
    ".config/git",
    ".gitconfig",
    // browser profiles
    ".mozilla",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/vivaldi",
    ".config/opera",
    ".config/microsoft-edge",
    ".config/epiphany",
};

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
        return std::unexpected(core::CoreError::from(failures::bad_folder_name, {name}));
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

std::filesystem::path real_path(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    // Parts still to walk, the next one last.
    std::vector<std::string> todo;
    const auto push_parts = [&todo](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p.relative_path()) {
            if (!part.empty()) {
                parts.push_back(part.native());
            }
        }
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    fs::path resolved = "/";
    push_parts(path.is_absolute() ? path : fs::current_path() / path);
    bool missing = false;  // from here on nothing exists, and nothing is resolved
    int links = 0;
    constexpr int max_links = 40;  // what the kernel follows before it gives up
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path next = resolved / part;
        struct stat st {};
        const bool gone =
            missing || fsutil::drive_call([&] { return ::lstat(next.c_str(), &st); }) != 0;
        fsutil::answered();
        if (gone) {
            missing = true;
            resolved = next;
            continue;
        }
        if (!S_ISLNK(st.st_mode) || ++links > max_links) {
            resolved = next;
            continue;
        }
        std::error_code ec = fsutil::refused_call();
        fs::path target;
        if (const fsutil::CallInFlight in_flight; !in_flight.refused()) {
            target = fs::read_symlink(next, ec);
        }
        fsutil::answered();
        if (ec) {
            resolved = next;
            continue;
        }
        if (target.is_absolute()) {
            resolved = "/";
        }
        push_parts(target);
    }
    return resolved;
}

std::filesystem::path followed(const std::filesystem::path& root) {
    std::filesystem::path clean = root.lexically_normal();
    if (!clean.has_filename()) {
        clean = clean.parent_path();  // a trailing separator would have lstat follow the link
    }
    struct stat st {};
    const bool link_to_folder =
        fsutil::drive_call([&] { return ::lstat(clean.c_str(), &st); }) == 0 &&
        S_ISLNK(st.st_mode) &&
        fsutil::drive_call([&] { return ::stat(clean.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode);
    fsutil::answered();
    if (!link_to_folder) {
        return root;
    }
    return real_path(clean);
}

std::optional<std::filesystem::path> dangling_link(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const fs::path whole =
        (root.is_absolute() ? root : fs::current_path() / root).lexically_normal();
    fs::path at;
    for (const auto& part : whole) {
        if (part.empty()) {
            continue;  // a trailing separator
        }
        at /= part;
        struct stat st {};
        const bool there = fsutil::drive_call([&] { return ::lstat(at.c_str(), &st); }) == 0;
        fsutil::answered();
        if (!there) {
            return std::nullopt;  // a plain missing folder: nothing further on is a link
        }
        if (S_ISLNK(st.st_mode) &&
            fsutil::drive_call([&] { return ::stat(at.c_str(), &st); }) != 0 &&
            (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
            return at;
        }
    }
    return std::nullopt;
}

std::expected<void, core::CoreError> check_allowed(const SaveRootDirs& dirs,
                                                   std::string_view template_text,
                                                   const std::filesystem::path& root,
                                                   const std::filesystem::path& launcher_data) {
    std::vector<std::filesystem::path> places;
    for (const auto relative : protected_below_home) {
        places.push_back(dirs.home / relative);
    }
    if (!launcher_data.empty()) {
        places.push_back(launcher_data);
    }
    // Both as written and as the file system finds them: a link anywhere on the way (the root's,
    // the home folder's or a protected place's own) must not lead a root into a place.
    const auto refused_as = [&](const auto& form) {
        const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
            return is_within(a, b) && is_within(b, a);
        };
        const auto at = form(root);
        if (same(at, form(dirs.home)) || same(at, form(dirs.documents))) {
            return true;
        }
        return std::any_of(places.begin(), places.end(), [&](const std::filesystem::path& place) {
            const auto protected_place = form(place);
            return is_within(at, protected_place) || is_within(protected_place, at);
        });
    };
    const auto lexical = [](const std::filesystem::path& p) { return p.lexically_normal(); };
    if (refused_as(lexical) || refused_as(real_path)) {
        return std::unexpected(template_error(template_text, "a game may not keep saves there"));
    }
    return {};
}

}  // namespace saves::roots

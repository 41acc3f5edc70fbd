/*
 * Finds per-user data folders from environment variables, and makes a folder with no access for
 * group or others. The environment is read into a DirEnv first, and data_base_dir picks the base
 * from that value alone, so the rules of each system can be checked on one machine. The folder
 * getters append a name to that base and create nothing; only create_private_dir touches the disk.
 */
#include "files/data_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace data_dirs {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return fs::path(value);
}

// Reads the environment afresh on each call, and goes by the linux_desktop rules.
std::optional<fs::path> below_base(std::string_view component) {
    auto base = data_base_dir(TargetSystem::linux_desktop, read_env());
    if (!base) {
        return std::nullopt;
    }
    return *base / component;
}

}  // namespace

DirEnv read_env() {
    DirEnv env;
    env.home = env_path("HOME");
    if (!env.home) {
        // Asked only when HOME is unset or empty.
        env.home = env_path("USERPROFILE");
    }
    env.xdg_data_home = env_path("XDG_DATA_HOME");
    env.local_app_data = env_path("LOCALAPPDATA");
    return env;
}

std::optional<fs::path> data_base_dir(TargetSystem system, const DirEnv& env) {
    switch (system) {
        case TargetSystem::linux_desktop:
            // A relative XDG_DATA_HOME is invalid under the XDG rules and is ignored.
            if (env.xdg_data_home && env.xdg_data_home->native().starts_with('/')) {
                return env.xdg_data_home;
            }
            if (env.home) {
                return *env.home / ".local" / "share";
            }
            return std::nullopt;
        case TargetSystem::windows:
            if (env.local_app_data) {
                return env.local_app_data;
            }
            if (env.home) {
                return *env.home / "AppData" / "Local";
            }
            return std::nullopt;
        case TargetSystem::macos:
            if (env.home) {
                return *env.home / "Library" / "Application Support";
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
    return below_base(app_identifier);
}

std::optional<fs::path> default_games_dir() {
    return below_base(games_folder_name);
}

std::expected<void, std::error_code> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        // Parents get the default mode under the umask; only the last folder is made private.
        fs::create_directories(dir.parent_path(), ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    // Created with 0700 at once, so there is no moment when others could enter it.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // An existing folder (an older launcher made it with the default mode) is narrowed too.
    struct stat st {};
    // Follows a symbolic link, so a link to a folder passes and its target is narrowed.
    if (::stat(dir.c_str(), &st) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    // Owner bits are kept, not added: 0755 has 055 under the mask and becomes 0700, while 0500 is
    // left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

}  // namespace data_dirs

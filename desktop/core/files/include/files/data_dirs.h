// Where the launcher keeps its data: the user's data base folder, the application data folder
// inside it and the default games folder, resolved from the environment at every call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace data_dirs {

// The one path component that names the launcher's folder inside the data base folder.
inline constexpr std::string_view app_identifier = "com.tovrin.launcher";
inline constexpr std::string_view games_folder_name = "Tovrin Games";

// The folder environment; a variable that is unset or empty counts as absent.
struct DirEnv {
    std::optional<std::filesystem::path> home;  // HOME, else USERPROFILE
    std::optional<std::filesystem::path> xdg_data_home;
    std::optional<std::filesystem::path> local_app_data;
    bool operator==(const DirEnv&) const = default;
};

enum class TargetSystem { linux_desktop, windows, macos };

DirEnv read_env();

// The user's data base folder under the rules of the given system.
std::optional<std::filesystem::path> data_base_dir(TargetSystem system, const DirEnv& env);

// The base folder for this build (Linux) plus the application identifier.
std::optional<std::filesystem::path> app_data_dir();

// The base folder for this build plus "Tovrin Games".
std::optional<std::filesystem::path> default_games_dir();

// Creates the application data folder (and missing ancestors) and makes sure only its owner
// can enter it: it holds play sessions, cached profile data and the device identity.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

}  // namespace data_dirs

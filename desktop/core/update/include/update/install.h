// How the running launcher was installed, putting a verified package in its place, and the
// small program that starts the new version once this process has ended.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.h"
#include "update/error.h"
#include "update/http.h"

namespace update::install {

struct AppImage {
    std::filesystem::path file;  // absolute path of the running AppImage
    bool operator==(const AppImage&) const = default;
};
struct PackageManager {
    bool operator==(const PackageManager&) const = default;
};
struct WindowsInstaller {
    std::filesystem::path executable;  // the installed launcher, started again afterwards
    bool operator==(const WindowsInstaller&) const = default;
};
struct MacosApp {
    std::filesystem::path bundle;  // the installed .app folder
    bool operator==(const MacosApp&) const = default;
};
struct Unsupported {
    std::string reason;
    bool operator==(const Unsupported&) const = default;
};
using InstallMethod =
    std::variant<AppImage, PackageManager, WindowsInstaller, MacosApp, Unsupported>;

// "appimage", "package-manager", "windows-installer", "macos-app", "unsupported".
std::string_view method_text(const InstallMethod& method);

// A change to the inherited environment: a value sets the variable, none removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const EnvChange&) const = default;
};

// What to start once the launcher has exited.
struct RestartPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<EnvChange> env;
    bool operator==(const RestartPlan&) const = default;
};

// Variables as (name, value) pairs, in order.
using Environment = std::vector<std::pair<std::string, std::string>>;
// This process's environment.
Environment current_environment();

// The path of this process's program, from /proc/self/exe.
std::expected<std::filesystem::path, std::error_code> running_executable();

// The AppImage file that the program at `exe` runs from, if any. APPIMAGE counts only when it
// names an existing file by an absolute path and APPDIR is set with the program inside it: any
// program started from an AppImage inherits APPIMAGE, and must not be taken for that AppImage.
std::optional<std::filesystem::path> running_appimage(const std::filesystem::path& exe,
                                                      const Environment& env);

// Decides from the running executable's path and the environment (see running_appimage).
InstallMethod detect_method(const std::expected<std::filesystem::path, std::error_code>& exe,
                            const Environment& env);
// The same for this process.
InstallMethod detect_method();

// Re-reads the package through SHA-256 and compares size and digest with its record.
std::expected<void, UpdateError> sha256_file(const DownloadedUpdate& downloaded);

// Puts the package in place for the method and gives the restart plan. `pid` is the process
// that the restart program waits for; `env` the environment the new launcher starts from.
std::expected<RestartPlan, UpdateError> install_update(const DownloadedUpdate& downloaded,
                                                       const InstallMethod& method, pid_t pid,
                                                       const Environment& env);
std::expected<RestartPlan, UpdateError> install_update(const DownloadedUpdate& downloaded,
                                                       const InstallMethod& method);

// /bin/sh waiting for `pid` to end, then starting `path` (or opening the bundle).
RestartPlan restart_script(pid_t pid, const std::filesystem::path& path, bool macos_bundle);

// Removes the AppImage's own variables and the mount's pieces of search paths.
std::vector<EnvChange> appimage_env(const Environment& env);

// The path as a single-quoted PowerShell literal.
std::string quote_powershell(const std::filesystem::path& path);
// The PowerShell restart of a Windows installer, before encoding.
std::string windows_script(pid_t pid, const std::filesystem::path& package,
                           const std::filesystem::path& executable);
// UTF-16LE bytes of the text, in standard padded Base64 (PowerShell's -EncodedCommand).
std::string encode_powershell(std::string_view script);

// Flushes a file or folder to disk; every failure is ignored.
void fsync_path(const std::filesystem::path& path);

// Starts the plan in a new session with null standard streams and no other inherited
// descriptor; does not wait for it.
std::expected<void, std::error_code> spawn_detached(const RestartPlan& plan);

}  // namespace update::install

template <>
inline constexpr auto json::record<update::install::EnvChange> =
    json::Record{"EnvChange", json::required("name", &update::install::EnvChange::name),
                 json::optional("value", &update::install::EnvChange::value)};
template <>
inline constexpr auto json::record<update::install::RestartPlan> =
    json::Record{"RestartPlan", json::required("program", &update::install::RestartPlan::program),
                 json::required("args", &update::install::RestartPlan::args),
                 json::required("env", &update::install::RestartPlan::env)};
extern template struct json::RecordCodec<update::install::EnvChange>;
extern template struct json::RecordCodec<update::install::RestartPlan>;

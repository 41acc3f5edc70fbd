// Starting a game: the launch plan resolved inside the install folder, the process command
// made of it, and the child process the watcher asks for its exit status. The game gets its
// own process group, the null device as stdio, no launcher descriptor, an empty signal mask
// and default signal dispositions. Never a shell: arguments are argv words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core_error.h"
#include "contracts/manifest.h"
#include "settings/launch_options.h"

namespace play {

struct LaunchPlan {
    std::filesystem::path program;  // absolute, free of links, inside the install folder
    std::vector<std::string> args;  // the manifest's, then the user's extra ones
    std::vector<std::pair<std::string, std::string>> env;  // by name in byte order
    std::filesystem::path workingDir;
};

// Resolves `relative` under the resolved install folder `root`: no NUL, backslash, root or
// "..", and after following links still inside `root`. `label` names it in the sentences.
std::expected<std::filesystem::path, core::CoreError> resolve_under_install(
    const std::filesystem::path& root, std::string_view relative, std::string_view label);

std::expected<LaunchPlan, core::CoreError> resolve_launch_paths(
    const std::filesystem::path& install_dir, const manifest::LaunchSpec& launch,
    const settings::LaunchOptions& options);

// What is handed to posix_spawn.
struct ProcessCommand {
    std::string program;
    std::vector<std::string> argv;  // argv[0] is the program
    std::vector<std::string> envp;  // NAME=VALUE
    std::string workingDir;
};

// Variables that describe the launcher's own packaging and must not leak into a game.
inline constexpr std::string_view launcher_only_env[] = {"APPIMAGE", "APPDIR", "OWD", "ARGV0"};

// The launcher's environment without `launcher_only_env`, the plan's pairs on top.
ProcessCommand build_command(const LaunchPlan& plan);
ProcessCommand build_command(const LaunchPlan& plan, const std::vector<std::string>& environment);

// The current process's environment as NAME=VALUE texts.
std::vector<std::string> current_environment();

// How a child ended.
struct ExitStatus {
    std::optional<int> code;    // a normal exit
    std::optional<int> signal;  // death by a signal
    bool operator==(const ExitStatus&) const = default;
};

// A spawned game. Only this child is ever reaped (waitpid on its own pid); dropping the handle
// without reaping leaves it to run on.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Without waiting: nothing while it runs, its status once it has ended (reaped then), or
    // the system's refusal.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  private:
    pid_t pid_;
};

// Starts the command in a new process group whose id is the child's pid. The error is
// "spawn-failed" with the system's text.
std::expected<ChildProcess, core::CoreError> spawn(const ProcessCommand& command);

}  // namespace play

// The `update` command plugin: the cell `Hub` that holds the process's one update manager and
// its periodic check, the shared `update::Activity` counts, the throttle of "update:progress",
// and the mapping of every UpdateError to the CommandError the page receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "ipc/command_error.h"
#include "shell/app.h"
#include "shell/async_cell.h"
#include "shell/plugin.h"
#include "shell/reply.h"
#include "update/error.h"
#include "update/install.h"
#include "update/manager.h"

namespace commands::update {

inline constexpr std::string_view current_version = "0.1.0";
inline constexpr std::string_view user_agent = "tovrin-launcher/0.1.0";
inline constexpr std::string_view updates_folder = "updates";
// The wait after each pass of the periodic check, from the end of its check.
inline constexpr std::chrono::seconds check_interval{21600};
// At most one "update:progress" per this much monotonic time, the final report aside.
inline constexpr std::chrono::milliseconds progress_interval{250};

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
using Spawn =
    std::function<std::expected<void, std::error_code>(const ::update::install::RestartPlan&)>;

// What the plugin is assembled with: start-up takes the defaults, tests inject the install
// method, the check loop's sleep, the monotonic clock and the restart spawner.
struct Options {
    std::function<::update::install::InstallMethod()> detect = [] {
        return ::update::install::detect_method();
    };
    ::update::manager::CheckSleep sleep = ::update::manager::system_check_sleep();
    MonotonicNow now = [] { return std::chrono::steady_clock::now(); };
    Spawn spawn = ::update::install::spawn_detached;
};

// Hub: the update manager, built once on first use from the application state. Builds are
// serialised, so exactly one manager ever exists (and only it clears the updates folder); a
// failed build leaves the cell empty and the next caller tries again.
class Hub {
  public:
    explicit Hub(Options options) : options_(std::move(options)) {}
    ~Hub() { stop_checker(); }
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // The manager, building it when the cell is empty; "not-ready" before AppState exists.
    std::expected<std::shared_ptr<::update::manager::UpdateManager>, ipc::CommandError> get(
        shell::App& app);

    // Builds the manager and starts the thread "update-check" (once per run); a failed build
    // starts nothing.
    void start_checker(shell::App& app);
    // Ends the check thread, cutting a check in flight short; it must not outlive the App
    // whose state and events it uses.
    void stop_checker();

    const Options& options() const { return options_; }

  private:
    Options options_;
    shell::AsyncCell<::update::manager::UpdateManager> cell_;
    std::mutex checker_mutex_;
    std::jthread checker_;
};

// {code, message}: the error's code and its sentence, by the frame's one conversion.
using shell::command_error;

// The rule of "update:progress" for one download: the first report at once, then at most one
// per `progress_interval`, and always the report in which done equals total. Reads the clock
// once when made and once per report.
class ProgressThrottle {
  public:
    explicit ProgressThrottle(MonotonicNow now);
    // True when this report is to be emitted.
    bool admit(std::uint64_t done, std::uint64_t total);

  private:
    MonotonicNow now_;
    std::chrono::steady_clock::time_point last_;
};

// The plugin "update"; `init()` of app/commands.h is this with the defaults.
shell::Plugin init(Options options);

}  // namespace commands::update

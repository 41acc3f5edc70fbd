// UpdateManager: the one owner of the launcher's self-update state (the offered update, the
// downloaded package, a running download), announcing each step as an "update:state" event;
// and the periodic check thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "contracts/envelope.h"
#include "ipc/event_sink.h"
#include "ipc/update_records.h"
#include "update/activity.h"
#include "update/error.h"
#include "update/http.h"
#include "update/install.h"
#include "update/update.h"

namespace update::manager {

// What a manager is built from. There must be one manager per process: two would delete
// each other's packages in the updates folder.
struct ManagerParts {
    install::InstallMethod method;
    http::UpdateClient client;
    std::filesystem::path updates_dir;
    contracts::TrustedKeys keys;
    UpdateConfig config;
    std::shared_ptr<ipc::EventSink> events;
    std::shared_ptr<Activity> activity;
};

class UpdateManager {
  public:
    // Deletes every file left in the updates folder by an earlier run, then starts with
    // nothing offered, nothing downloaded and nothing emitted.
    static std::shared_ptr<UpdateManager> create(ManagerParts parts);

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // A new channel drops the offer and any downloaded package, silently.
    void apply_settings(LauncherChannel channel);

    // The offered update, or none. No event, no network.
    std::optional<ipc::AvailableUpdate> status() const;
    // currentVersion, method and the offered update, as the page shows them.
    ipc::UpdateStatus update_status() const;
    const install::InstallMethod& method() const { return parts_.method; }

    // Asks the service; none means this launcher is up to date. A stop request ends a request
    // in flight (the check thread's, so that it never holds the end of the process).
    std::expected<std::optional<ipc::AvailableUpdate>, UpdateError> check(
        std::stop_token stop = {});
    // Downloads the offered update (checking first when nothing is offered). A stop request
    // ends the transfer; its partial file is removed and nothing is recorded as downloaded.
    std::expected<ipc::AvailableUpdate, UpdateError> download(const http::Progress& progress,
                                                              std::stop_token stop = {});
    // Installs the downloaded package of the offered version and gives the restart plan;
    // after a success, the same plan again without touching any file.
    std::expected<install::RestartPlan, UpdateError> prepare_install(bool force);

  private:
    explicit UpdateManager(ManagerParts parts);

    ipc::AvailableUpdate build_status(const LauncherUpdate& offered, bool ready) const;
    // Under the state lock: a package of the offered version is on disk.
    bool ready_locked() const;
    void drop_downloaded_locked();
    UpdateError report_failure(UpdateError error) const;
    void emit(ipc::UpdateState state, std::optional<std::string> version = std::nullopt,
              std::optional<std::string> error = std::nullopt) const;

    ManagerParts parts_;  // its config is guarded by config_mutex_

    mutable std::mutex config_mutex_;  // taken inside state_mutex_, never around it
    mutable std::mutex state_mutex_;
    std::optional<LauncherUpdate> offered_;
    std::optional<DownloadedUpdate> downloaded_;
    bool downloading_ = false;

    std::mutex install_mutex_;  // one install at a time
    std::optional<install::RestartPlan> installed_plan_;
};

// Waits for `duration` unless `stop` is requested first.
using CheckSleep = std::function<void(std::chrono::seconds duration, std::stop_token stop)>;
// Sleeps on the monotonic clock; a stop request ends the wait.
CheckSleep system_check_sleep();

// The periodic check on a thread named "update-check": whenever `should_check` says so, a
// check (its outcome reaches the page as events), then a wait of `interval`, until stopped.
std::expected<std::jthread, UpdateError> start_check_thread(
    std::chrono::seconds interval, std::function<bool()> should_check,
    std::shared_ptr<UpdateManager> manager, CheckSleep sleep = system_check_sleep());

}  // namespace update::manager

// The update manager's steps and events, and the periodic check thread.
#include "update/manager.h"

#include <pthread.h>

#include <condition_variable>
#include <system_error>

#include "contracts/encoding.h"
#include "ipc/events.h"

namespace update::manager {

// Takes an update from the check through the download to the install, with events along the way,
// and can repeat the check on a thread. check() stores the offer, download() fetches its package,
// and prepare_install() goes on only when both have the same version. config_mutex_ guards the
// config, state_mutex_ the offer and package, install_mutex_ the finished plan. Where locks nest,
// install_mutex_ comes before state_mutex_, and that before config_mutex_. The state and config
// locks are released before network calls and events.
std::shared_ptr<UpdateManager> UpdateManager::create(ManagerParts parts) {
    // Packages and partial files of an earlier run: this run starts over.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parts.updates_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
    return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(parts)));
}

UpdateManager::UpdateManager(ManagerParts parts) : parts_(std::move(parts)) {}

// Without an event sink this does nothing, so callers needn't test for one.
void UpdateManager::emit(ipc::UpdateState state, std::optional<std::string> version,
                         std::optional<std::string> error) const {
    if (!parts_.events) {
        return;
    }
    ipc::UpdateStateEvent event;
    event.state = state;
    event.version = std::move(version);
    event.error = std::move(error);
    parts_.events->emit(ipc::AppEvent(std::move(event)));
}

// Hands the error back so that a caller can report and return it in one expression. The event
// carries only the code. Refusals such as Busy or AlreadyDownloading skip this and reach the
// caller alone.
UpdateError UpdateManager::report_failure(UpdateError error) const {
    emit(ipc::UpdateState::failed, std::nullopt, std::string(error.code()));
    return error;
}

// Takes config_mutex_ itself, often while the caller holds state_mutex_. Code that holds
// config_mutex_ must therefore never go on to take state_mutex_, or the two could deadlock.
ipc::AvailableUpdate UpdateManager::build_status(const LauncherUpdate& offered, bool ready) const {
    std::string current;
    {
        std::lock_guard lock(config_mutex_);
        current = parts_.config.current_version;
    }
    ipc::AvailableUpdate status;
    status.version = offered.version;
    status.notes = offered.notes;
    status.pubDate = offered.pubDate;
    status.size = offered.size;
    status.channel = std::string(channel_text(offered.channel));
    // Needs both a minimum version and a comparison of exactly -1. An offer without a minimum is
    // never mandatory, and the && keeps the empty optional from being read.
    status.mandatory = offered.minimumVersion &&
                       encoding::compare_versions(current, *offered.minimumVersion) == -1;
    status.method = std::string(install::method_text(parts_.method));
    status.ready = ready;
    return status;
}

// The caller holds state_mutex_. The versions can differ: if a check offers 2.1 while 2.0 is still
// downloading, the finished 2.0 package is stored but isn't ready.
bool UpdateManager::ready_locked() const {
    return downloaded_ && offered_ && downloaded_->update.version == offered_->version;
}

// The caller holds state_mutex_. The record is cleared even when the file can't be deleted;
// create() tries such leftovers again on the next run.
void UpdateManager::drop_downloaded_locked() {
    if (downloaded_) {
        std::error_code ignored;
        std::filesystem::remove(downloaded_->path, ignored);
        downloaded_.reset();
    }
}

void UpdateManager::apply_settings(LauncherChannel channel) {
    {
        std::lock_guard lock(config_mutex_);
        // An unchanged channel returns early, so applying the same settings again doesn't throw
        // away a finished download.
        if (parts_.config.channel == channel) {
            return;
        }
        parts_.config.channel = channel;
    }
    // Taken only after config_mutex_ is released, to keep to the lock order. The offer and the
    // package came from the previous channel, so both go.
    std::lock_guard lock(state_mutex_);
    offered_.reset();
    drop_downloaded_locked();
}

std::optional<ipc::AvailableUpdate> UpdateManager::status() const {
    std::lock_guard lock(state_mutex_);
    if (!offered_) {
        return std::nullopt;
    }
    return build_status(*offered_, ready_locked());
}

ipc::UpdateStatus UpdateManager::update_status() const {
    ipc::UpdateStatus status;
    {
        std::lock_guard lock(config_mutex_);
        status.currentVersion = parts_.config.current_version;
    }
    status.method = std::string(install::method_text(parts_.method));
    // Called outside the block above, because status() reaches build_status, which locks
    // config_mutex_ again.
    status.available = this->status();
    return status;
}

std::expected<std::optional<ipc::AvailableUpdate>, UpdateError> UpdateManager::check(
    std::stop_token stop) {
    emit(ipc::UpdateState::checking);
    UpdateConfig config;
    {
        // The request works on a copy, so settings can change while it runs.
        std::lock_guard lock(config_mutex_);
        config = parts_.config;
    }
    auto result = http::check(parts_.client, parts_.keys, config, std::move(stop));
    // A failed check returns before the state is touched: an earlier offer and its package stay
    // usable.
    if (!result) {
        return std::unexpected(report_failure(std::move(result.error())));
    }
    std::optional<ipc::AvailableUpdate> status;
    {
        std::lock_guard lock(state_mutex_);
        // With 1.4 downloaded, a new offer of 1.4 keeps the package, while 1.5 or no offer at all
        // deletes it.
        if (downloaded_ && (!*result || (*result)->version != downloaded_->update.version)) {
            drop_downloaded_locked();
        }
        offered_ = std::move(*result);
        if (offered_) {
            status = build_status(*offered_, ready_locked());
        }
    }
    if (status) {
        emit(ipc::UpdateState::available, status->version);
    } else {
        emit(ipc::UpdateState::up_to_date);
    }
    return status;
}

std::expected<ipc::AvailableUpdate, UpdateError> UpdateManager::download(
    const http::Progress& progress, std::stop_token stop) {
    if (std::holds_alternative<install::PackageManager>(parts_.method)) {
        return std::unexpected(UpdateError::PackageManaged{});
    }
    if (const auto* unsupported = std::get_if<install::Unsupported>(&parts_.method)) {
        return std::unexpected(UpdateError::Unsupported{unsupported->reason});
    }
    bool offered = false;
    {
        std::lock_guard lock(state_mutex_);
        offered = offered_.has_value();
    }
    // check() locks state_mutex_ itself, so it runs after the flag was read and the lock released.
    // It has also emitted its own failure, which is why the error is passed on unreported.
    if (!offered) {
        auto checked = check(stop);
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
        if (!*checked) {
            return std::unexpected(UpdateError::NothingToInstall{});
        }
    }
    LauncherUpdate copy;
    {
        // The state is looked at afresh, since another thread may have changed it after the check.
        // Testing and setting downloading_ under one lock lets a single download through at a
        // time.
        std::lock_guard lock(state_mutex_);
        if (downloading_) {
            return std::unexpected(UpdateError::AlreadyDownloading{});
        }
        if (!offered_) {
            return std::unexpected(UpdateError::NothingToInstall{});
        }
        copy = *offered_;
        // The package is already here: no request and no event, just the status.
        if (downloaded_ && downloaded_->update.version == copy.version) {
            return build_status(copy, true);
        }
        downloading_ = true;
    }
    emit(ipc::UpdateState::downloading, copy.version);
    auto fetched = http::download(parts_.client, copy, parts_.updates_dir, progress, stop);
    {
        std::lock_guard lock(state_mutex_);
        // Cleared on failure too, or each later call would end in AlreadyDownloading.
        downloading_ = false;
        if (fetched) {
            // With equal paths the new file has taken the old one's place, and dropping the old
            // record would delete it.
            if (downloaded_ && downloaded_->path != fetched->path) {
                drop_downloaded_locked();
            }
            downloaded_ = std::move(*fetched);
        }
    }
    // Still a valid test after the move above: a moved-from expected keeps its state and only its
    // value is emptied.
    if (!fetched) {
        return std::unexpected(report_failure(std::move(fetched.error())));
    }
    emit(ipc::UpdateState::ready_to_install, copy.version);
    return build_status(copy, true);
}

std::expected<install::RestartPlan, UpdateError> UpdateManager::prepare_install(bool force) {
    // Held through the whole install, so a second caller waits and then gets the first one's plan.
    std::lock_guard install_lock(install_mutex_);
    if (installed_plan_) {
        return *installed_plan_;  // already in place: a retry only needs the restart again
    }
    // force skips both tests. Without an activity object nothing counts as running.
    if (!force) {
        if (parts_.activity && parts_.activity->running_games.load() != 0) {
            return std::unexpected(UpdateError::Busy{"a game is running"});
        }
        if (parts_.activity && parts_.activity->active_downloads.load() != 0) {
            return std::unexpected(UpdateError::Busy{"a download is active"});
        }
    }
    DownloadedUpdate copy;
    {
        std::lock_guard lock(state_mutex_);
        // Only the package of the version on offer: a check during its download may have
        // changed the offer.
        if (!ready_locked()) {
            return std::unexpected(UpdateError::NothingToInstall{});
        }
        // Installing from a copy leaves state_mutex_ free, so status() doesn't block meanwhile.
        copy = *downloaded_;
    }
    auto plan = install::install_update(copy, parts_.method);
    if (!plan) {
        return std::unexpected(report_failure(std::move(plan.error())));
    }
    // Set only on success, so a failed install can be tried again.
    installed_plan_ = *plan;
    return plan;
}

CheckSleep system_check_sleep() {
    return [](std::chrono::seconds duration, std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Nothing notifies this condition and its predicate stays false, so only the end of the
        // duration or a stop request ends the wait.
        wake.wait_for(lock, stop, duration, [] { return false; });
    };
}

// The thread shares ownership of the manager and keeps it alive until the loop ends. The caller
// must hold on to the returned jthread, as destroying it requests a stop and joins.
std::expected<std::jthread, UpdateError> start_check_thread(std::chrono::seconds interval,
                                                            std::function<bool()> should_check,
                                                            std::shared_ptr<UpdateManager> manager,
                                                            CheckSleep sleep) {
    try {
        std::jthread thread([interval, should_check = std::move(should_check),
                             manager = std::move(manager),
                             sleep = std::move(sleep)](std::stop_token stop) {
            // The first pass runs at once, before any sleep. A pass that should_check turns down
            // still sleeps the full interval.
            while (!stop.stop_requested()) {
                if (should_check()) {
                    (void)manager->check(stop);  // the outcome reaches the page as events
                }
                sleep(interval, stop);
            }
        });
        ::pthread_setname_np(thread.native_handle(), "update-check");
        return thread;
    } catch (const std::system_error& error) {
        return std::unexpected(UpdateError::io(error.code()));
    }
}

}  // namespace update::manager

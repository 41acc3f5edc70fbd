// The update plugin: its cells, the ready hook with the periodic check, and the commands of
// the self-update. The manager's network, hashing and file work runs on the blocking pool;
// the commands only wait for it.
#include "app/update_plugin.h"

#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/contract.h"
#include "app/failures.h"
#include "contracts/trust.h"
#include "ipc/events.h"
#include "ipc/results.h"
#include "json/codec.h"
#include "settings/update_settings.h"
#include "update/activity.h"
#include "update/http.h"
#include "update/update.h"

namespace commands::update {
namespace {

using shell::Answer;
using shell::Reply;
using shell::Request;
using tovrin_launcher_lib::state::AppState;
using ::update::manager::UpdateManager;
using ManagerResult = std::expected<std::shared_ptr<UpdateManager>, ipc::CommandError>;

ipc::CommandError not_ready() {
    return failures::failure(failures::not_ready);
}

::update::LauncherChannel launcher_channel(::settings::Channel channel) {
    // Maps the setting's channel to the update code's own type; a value other than beta counts as
    // stable.
    return channel == ::settings::Channel::beta ? ::update::LauncherChannel::beta
                                                : ::update::LauncherChannel::stable;
}

// Runs `step` on the blocking pool and waits for its result. A step that cannot run, or
// ends abnormally, is "not-ready" with what happened.
template <class T>
std::expected<T, ipc::CommandError> on_blocking_pool(
    shell::App& app, std::function<std::expected<T, ipc::CommandError>()> step) {
    // A promise can only be moved, so it is held by shared_ptr to keep the posted closure
    // copyable.
    auto promise = std::make_shared<std::promise<std::expected<T, ipc::CommandError>>>();
    auto result = promise->get_future();
    const bool posted = app.blocking().post([promise, step = std::move(step)] {
        try {
            // An exception from the step must end here as a value: the waiting caller gets its
            // answer only through this promise.
            promise->set_value(step());
        } catch (const std::exception& e) {
            promise->set_value(
                std::unexpected(failures::failure(failures::update_task_threw, {e.what()})));
        } catch (...) {
            promise->set_value(std::unexpected(failures::failure(failures::update_task_ended)));
        }
    });
    // A refused job never fulfils the promise, and since this function still holds it,
    // result.get() would block forever. Return before reaching it.
    if (!posted) {
        return std::unexpected(failures::failure(failures::update_task_cancelled));
    }
    // Blocks the calling thread until the step has ended, which is why a step may capture the app
    // by reference.
    return result.get();
}

// Holds shared ownership of both, so the manager and the Hub's options stay alive for as long as a
// command uses them.
struct Updater {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<UpdateManager> manager;
};

// The Hub and its manager, or the failure answer.
std::expected<Updater, shell::Failure> updater_of(Request& request) {
    auto hub = request.state<Hub>("Hub");
    if (!hub) {
        return std::unexpected(std::move(hub.error()));
    }
    // The first command to get here may be the one that builds the manager, so a failed build can
    // surface as the answer of any command that calls updater_of.
    auto manager = (*hub)->get(request.app());
    if (!manager) {
        return std::unexpected(Reply::command_error(manager.error()));
    }
    return Updater{std::move(*hub), std::move(*manager)};
}

Answer<ipc::UpdateStatus> update_status(Request& request) {
    auto updater = updater_of(request);
    if (!updater) {
        return updater.error();
    }
    // Read straight from the manager on the calling thread, without the blocking pool that the
    // other manager commands go through.
    return updater->manager->update_status();
}

Answer<std::optional<ipc::AvailableUpdate>> check_update(Request& request) {
    auto updater = updater_of(request);
    if (!updater) {
        return updater.error();
    }
    using Offer = std::optional<ipc::AvailableUpdate>;
    return shell::answer_of(on_blocking_pool<Offer>(
        request.app(),
        [manager = updater->manager,
         stop = request.stop_token()]() -> std::expected<Offer, ipc::CommandError> {
            // The request's stop token goes into the check, so that a stop reaches work already
            // running on the pool.
            auto checked = manager->check(stop);
            if (!checked) {
                return std::unexpected(command_error(checked.error()));
            }
            return std::move(*checked);
        }));
}

Answer<ipc::AvailableUpdate> download_update(Request& request) {
    auto updater = updater_of(request);
    if (!updater) {
        return updater.error();
    }
    return shell::answer_of(on_blocking_pool<ipc::AvailableUpdate>(
        request.app(),
        [manager = updater->manager, &app = request.app(), now = updater->hub->options().now,
         stop = request.stop_token()]() -> std::expected<ipc::AvailableUpdate, ipc::CommandError> {
            // Lives inside the job, so each download starts with a fresh throttle and its progress
            // is not held back by an earlier one.
            ProgressThrottle throttle(now);
            auto downloaded = manager->download(
                [&](std::uint64_t done, std::uint64_t total) {
                    // Only admitted reports become events. The result of emit is dropped, so a
                    // page that can't be told does not fail the download.
                    if (throttle.admit(done, total)) {
                        (void)app.emit(ipc::update_progress_event,
                                       json::write(ipc::UpdateProgress{done, total}));
                    }
                },
                stop);
            if (!downloaded) {
                return std::unexpected(command_error(downloaded.error()));
            }
            return std::move(*downloaded);
        }));
}

Answer<void> install_and_restart(Request& request, const page_contract::InstallUpdateArgs& args) {
    auto updater = updater_of(request);
    if (!updater) {
        return updater.error();
    }
    // Prepares the install and yields the plan for the restart; a missing `force` counts as false.
    // A failure returns below, before anything is spawned.
    auto plan = on_blocking_pool<::update::install::RestartPlan>(
        request.app(),
        [manager = updater->manager, force = args.force.value_or(false)]()
            -> std::expected<::update::install::RestartPlan, ipc::CommandError> {
            auto prepared = manager->prepare_install(force);
            if (!prepared) {
                return std::unexpected(command_error(prepared.error()));
            }
            return std::move(*prepared);
        });
    if (!plan) {
        return Reply::command_error(plan.error());
    }
    // The spawn must come before the exit: if it fails, the command answers with the error and the
    // launcher keeps running.
    if (auto spawned = updater->hub->options().spawn(*plan); !spawned) {
        return Reply::command_error(::update::UpdateError::io(spawned.error()));
    }
    // The shell's orderly exit: the exit hooks run first, then the process ends with 0 and the
    // restart program starts the new launcher.
    request.app().exit(0);
    return shell::done;
}

Answer<::settings::UpdateSettings> get_update_settings(Request& request) {
    auto state = request.app().state<AppState>();
    if (!state) {
        return Reply::command_error(not_ready());
    }
    // Both fields come from this one copy, so the answer can't mix the settings from before and
    // after a concurrent change.
    const auto current = state->settings();
    return ::settings::UpdateSettings{current.checkForUpdates, current.updateChannel};
}

Answer<::settings::UpdateSettings> set_update_settings(
    Request& request, const page_contract::UpdateSettingsArgs& args) {
    const ::settings::UpdateSettings& wanted = args.settings;
    auto state = request.app().state<AppState>();
    if (!state) {
        return Reply::command_error(not_ready());
    }
    // Sets just these two fields on the current settings, so the rest of the user's settings stay
    // as they are.
    auto saved = state->update_settings([&](::settings::Settings& current) {
        current.checkForUpdates = wanted.checkForUpdates;
        current.updateChannel = wanted.channel;
        return true;
    });
    // A failed save returns before the manager hears of the new channel, so it never follows a
    // choice that was not stored.
    if (!saved) {
        return Reply::command_error(saved.error());
    }
    // The manager reads the channel once, when it is built; after that only from here. The
    // check loop reads checkForUpdates itself on every pass.
    if (auto hub = request.app().state<Hub>()) {
        // This may build the manager, which then already reads the saved channel. A failed build
        // is passed over: the settings are stored, and a later build picks them up.
        if (auto manager = hub->get(request.app())) {
            (*manager)->apply_settings(launcher_channel(wanted.channel));
        }
    }
    return wanted;
}

}  // namespace

// Answers from the cell once the manager is built; otherwise gathers what the build needs and
// builds it through the cell, which concurrent callers share.
ManagerResult Hub::get(shell::App& app) {
    if (auto built = cell_.get()) {
        return built;
    }
    auto state = app.state<AppState>();
    auto activity = app.state<::update::Activity>();
    // Activity is registered by this plugin's setup step and AppState elsewhere; until both are
    // there, the answer is "not-ready" and no build is tried.
    if (!state || !activity) {
        return std::unexpected(not_ready());
    }
    return cell_.get_or_try_init([&]() -> ManagerResult {
        // Made first, so a client that can't be created ends the build before options_.detect()
        // runs.
        auto client = ::update::http::UpdateClient::create(::update::base_url(), user_agent);
        if (!client) {
            return std::unexpected(command_error(client.error()));
        }
        ::update::UpdateConfig config{
            std::string(current_version), ::update::LauncherPlatform::linux,
            ::update::LauncherArch::x64, launcher_channel(state->settings().updateChannel)};
        return UpdateManager::create(::update::manager::ManagerParts{
            options_.detect(), std::move(*client), state->data_dir() / updates_folder,
            trust::builtin_trusted_keys(contracts::EnvelopePurpose::LauncherUpdate),
            std::move(config), state->shared_events(), std::move(activity)});
    });
}

void Hub::start_checker(shell::App& app) {
    // Built before the lock is taken, so a slow build does not keep stop_checker waiting on the
    // mutex.
    auto manager = get(app);
    if (!manager) {
        return;  // no check thread this run; commands try the build again
    }
    std::lock_guard lock(checker_mutex_);
    // A joinable thread means the loop was already started, so a repeated ready event doesn't add
    // a second one.
    if (checker_.joinable()) {
        return;
    }
    // Runs on the check thread and refers to the app, so the thread must be stopped before the app
    // goes away. Without AppState it answers false.
    auto should_check = [&app] {
        auto state = app.state<AppState>();
        return state && state->settings().checkForUpdates;
    };
    if (auto thread = ::update::manager::start_check_thread(check_interval, should_check,
                                                            std::move(*manager), options_.sleep)) {
        checker_ = std::move(*thread);
    }
}

// Moves the thread out under the lock and joins it after the lock is released, when `checker` goes
// out of scope; joining inside the block would hold up start_checker. With no thread running it
// does nothing.
void Hub::stop_checker() {
    std::jthread checker;
    {
        std::lock_guard lock(checker_mutex_);
        checker = std::move(checker_);
    }
    // The jthread asks the loop to stop and waits for it as it goes.
}

// last_ is computed by calling now_, so now_ must be declared first in the class. Starting one
// second back lets the first report through if progress_interval is at most a second.
ProgressThrottle::ProgressThrottle(MonotonicNow now)
    : now_(std::move(now)), last_(now_() - std::chrono::seconds(1)) {}

// The final report passes however soon it comes: right after an admitted report, 50 of 100 is
// refused but 100 of 100 goes out. So does 0 of 0.
bool ProgressThrottle::admit(std::uint64_t done, std::uint64_t total) {
    const auto at = now_();
    if (done != total && (at < last_ || at - last_ < progress_interval)) {
        return false;
    }
    // Moves only on an admitted report, so a stream of refused ones can't keep pushing the next
    // one back.
    last_ = at;
    return true;
}

shell::Plugin init(Options options) {
    namespace declared = page_contract::update;
    shell::CommandTable table;
    table.add(declared::ping, shell::ping_body("update"))
        .add(declared::update_status, update_status)
        .add(declared::check_update, check_update)
        .add(declared::download_update, download_update)
        .add(declared::install_and_restart, install_and_restart)
        .add(declared::get_update_settings, get_update_settings)
        .add(declared::set_update_settings, set_update_settings);
    auto setup = [options =
                      std::move(options)](shell::App& app) -> std::expected<void, std::string> {
        // Hub::get needs the Activity registered next to the Hub; without it every build would end
        // as "not-ready".
        app.manage(std::make_shared<Hub>(options));
        app.manage(std::make_shared<::update::Activity>());
        return {};
    };
    auto hook = [](shell::App& app, shell::RunEvent event) {
        auto hub = app.state<Hub>();
        if (!hub) {
            return;
        }
        if (event == shell::RunEvent::ready) {
            hub->start_checker(app);
        } else {
            // Every event other than ready stops the checker, and this waits for the check thread
            // to end.
            hub->stop_checker();
        }
    };
    return shell::Plugin{"update", table.handler(), std::move(setup), std::move(hook)};
}

shell::Plugin init() {
    return init(Options{});
}

}  // namespace commands::update

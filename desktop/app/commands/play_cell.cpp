// The play cell: starting the play service once, with everything the application hands it,
// and the installed-game look-up of the launch command.
#include "app/play_cell.h"

#include <utility>

#include "app/failures.h"
#include "device/device.h"
#include "files/data_dirs.h"
#include "install/state.h"
#include "library/library_dirs.h"
#include "offline/account.h"
#include "play/recovery.h"
#include "saves/roots.h"
#include "update/activity.h"

namespace commands::play {

using tovrin_launcher_lib::state::AppState;

PlayRuntime::PlayRuntime(std::shared_ptr<::play::PlayService> started, std::jthread recovery)
    : service(std::move(started)), news(service->news_dir()), recovery_(std::move(recovery)) {}

PlayRuntime::~PlayRuntime() {
    stop();
}

void PlayRuntime::stop() {
    const std::lock_guard lock(stop_mutex_);
    // The recovery first: a pass under way could otherwise hand a re-adopted game to a new
    // watcher after the watchers have stopped.
    if (recovery_.joinable()) {
        recovery_.request_stop();
        recovery_.join();
    }
    (void)::play::shutdown(*service);  // the window is gone: nothing is left to tell
}

::play::PlayServiceConfig play_config(std::shared_ptr<std::atomic<std::size_t>> running_games) {
    ::play::PlayServiceConfig config;
    config.deviceName = offline::device_name();
    config.dirs = saves::roots::documents_dir();
    config.pollInterval = std::chrono::seconds(1);
    config.heartbeatInterval = std::chrono::seconds(30);
    config.runningGames = std::move(running_games);
    return config;
}

std::expected<std::shared_ptr<PlayRuntime>, ipc::CommandError> PlayCell::get(
    shell::App& app, const AppState& state, account::AccountCell& accounts) {
    return cell_.get_or_try_init(
        [&]() -> std::expected<std::shared_ptr<PlayRuntime>, ipc::CommandError> {
            auto account = accounts.get(state);
            if (!account) {
                return std::unexpected(std::move(account.error()));
            }
            auto events = std::make_shared<PagePlayEvents>(app, state.shared_events());
            auto clock = options_.clock ? options_.clock : auth::clock::system_clock();
            // The self-update's activity record, when the update plugin has registered it.
            std::shared_ptr<std::atomic<std::size_t>> running_games;
            if (auto activity = app.state<::update::Activity>()) {
                running_games =
                    std::shared_ptr<std::atomic<std::size_t>>(activity, &activity->running_games);
            }
            auto config = play_config(std::move(running_games));
            config.stop = app.stop_token();
            auto service = ::play::PlayService::create(state.data_dir(), *std::move(account),
                                                       std::move(events), std::move(clock),
                                                       state.settings_store(), std::move(config));
            auto recovery = ::play::start_recovery(service, options_.recovery_pass_done);
            return std::make_shared<PlayRuntime>(std::move(service), std::move(recovery));
        });
}

std::expected<std::filesystem::path, ipc::CommandError> installed_game(
    const AppState& state, const commands::downloads::Downloads& downloads, std::string_view slug) {
    // The downloads plugin's store, so its cache of verified installed states serves here too.
    if (auto game = library_dirs::find_installed(
            commands::downloads::library_folders(state, downloads), slug)) {
        return game->dir;
    }
    return std::unexpected(failures::failure(failures::not_installed));
}

void startup_task(shell::App& app) {
    auto cell = app.state<PlayCell>();
    auto state = app.state<AppState>();
    auto accounts = app.state<account::AccountCell>();
    if (cell && state && accounts) {
        (void)cell->get(app, *state, *accounts);
    }
}

}  // namespace commands::play

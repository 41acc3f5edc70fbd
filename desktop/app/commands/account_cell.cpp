#include "app/account_cell.h"

#include <functional>
#include <utility>

#include "offline/account.h"
#include "shell/reply.h"

namespace commands::account {

std::expected<std::shared_ptr<offline::OfflineAccount>, ipc::CommandError> AccountCell::get(
    const tovrin_launcher_lib::state::AppState& state) {
    auto made = cell_.get_or_try_init(
        [&]() -> std::expected<std::shared_ptr<offline::OfflineAccount>, ipc::CommandError> {
            offline::AccountOptions options = options_;
            options.settings = state.settings_store();
            // A copy shares the store and the sink: offline mode is saved through the one
            // settings update, which announces the change once, after the lock.
            options.update_settings =
                [app_state =
                     state](const std::function<bool(::settings::Settings&)>& change) mutable {
                    return app_state.update_settings(change);
                };
            auto service = offline::account::create(state.data_dir(), state.shared_events(),
                                                    std::move(options));
            if (!service) {
                return std::unexpected(shell::command_error(service.error()));
            }
            return std::move(*service);
        });
    return made;
}

}  // namespace commands::account
